// The user's dedicated lines ("/my_special_line"): one card per line with its
// remark, package, location, bandwidth and days left. A line gets a remark
// (its shown name, 12 characters at most) from its card, and a line that runs
// out within 30 days is renewed from it; after a paid renewal the line list is
// loaded again so the new days show.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <expected>
#include <string>

#include "ui/api/records/enums.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/location.hpp"
#include "ui/store/order_watch_listener.hpp"

class QVBoxLayout;

namespace tarnix::ui {

inline constexpr int kRemarkMaxLength = 12;
// Lines with this many days left or fewer can be renewed.
inline constexpr std::int64_t kRenewableDays = 30;

// One rename request (no host failover). On code 0 every dedicated line of
// that id takes the remark and the store tells its listeners (true); any
// other code changes nothing (false).
QCoro::Task<std::expected<bool, BException>> renameSpecialLine(LinesStore& lines, std::int64_t uid,
                                                               std::int64_t lineId,
                                                               std::string remark);

class SpecialLinesPage : public QWidget {
  Q_OBJECT

 public:
  explicit SpecialLinesPage(PageContext& context, QWidget* parent = nullptr);

  // The cards' texts, one list per card, top to bottom; empty when the page
  // says there is no line.
  QList<QStringList> cardTexts() const;
  // The taps of a line's card ("Change Remark", "renewal"); false when the
  // card has no such button.
  bool tapRemark(std::int64_t lineId);
  bool tapRenewal(std::int64_t lineId);
  // What the remark field holds: what was typed last while the page lives.
  const QString& remark() const { return remark_; }
  int chosenMonths() const { return chosenMonths_; }
  OrderWatchListener* listener() const { return listener_; }

 signals:
  void remarkEnded();

 private:
  void rebuild();
  void showRemarkDialog(std::int64_t lineId);
  QCoro::Task<void> submitRemark(QPointer<AlertDialog> dialog, std::int64_t lineId);

  PageContext& context_;
  OrderWatchListener* listener_;
  QVBoxLayout* list_;
  QString remark_;
  int chosenMonths_ = 6;
};

QWidget* buildSpecialLinesPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
