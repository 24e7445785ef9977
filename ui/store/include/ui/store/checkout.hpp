// The purchase flows: the e-mail gate before a purchase in the store with its
// dialog that suggests binding an e-mail, the months dialog of a dedicated
// line, the checkout of an offer and the renewal of a dedicated line. Both
// flows ask the backend for an order, open its payment page in the browser
// and hand the order to the order watcher.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "ui/api/records/market.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/store/order_watch_listener.hpp"

namespace tarnix::ui {

inline constexpr Tr kStaticExclusive{"Static & Exclusive", "定制专线"};
// The title of the store's notices (with its leading space).
inline constexpr Tr kSpacedNotify{" Notify", " 提示"};

// True when the user has an e-mail or once chose "Ignore" in the bind dialog.
bool hasEmailOrIgnored(const SessionStore& session);
// "Go Bind" opens the bind page (the dialog stays); "Ignore" closes it and
// the gate lets every later purchase through.
AlertDialog* showBindEmailDialog(QWidget* host, PageContext& context);

inline constexpr int kMostMonths = 12;
inline constexpr int kPurchaseMinMonths = 3;
inline constexpr int kRenewalMinMonths = 1;
inline constexpr int kStartMonths = 6;

// The months picker: it starts at 6 and steps between `minimum` and 12;
// every change goes to `chosen`, "Ok" closes it and calls onMonths with the
// months shown.
AlertDialog* showDurationDialog(QWidget* host, PageContext& context, int minimum,
                                std::function<void(int)> chosen, std::function<void(int)> onMonths);

// The payment page of a checkout answer: the standard base64 of the address.
// Only an absolute https address with a host is taken: any other scheme
// would hand the backend's text to whatever program the desktop runs for it.
std::expected<QUrl, std::string> paymentUrlOf(const std::string& param);

// A purchase of the store (the page's listener follows its order).
QCoro::Task<void> startCheckout(QPointer<OrderWatchListener> listener, PageContext& context,
                                std::int64_t uid, GoodsInfo goods);
// A renewal of the user's dedicated line `lineId` for `months`.
QCoro::Task<void> startRenewal(QPointer<OrderWatchListener> listener, PageContext& context,
                               std::int64_t uid, std::int64_t months, std::int64_t lineId);

}  // namespace tarnix::ui
