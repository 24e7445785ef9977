/*
 * Decides whether a chosen line may be opened, then either shows the matching refusal dialog or
 * sends the navigator to the connect location. A shared node is judged by the signed-in account, a
 * special line by its own remaining days and status. The check yields a GateDialog value, which
 * textsOf turns into wording and a set of buttons for openGateDialog to build from. When the value
 * is None, the whole line record is written into a location and handed to the navigator.
 */
#include "ui/connection/line_gates.hpp"

#include <QPushButton>

#include "ui/connection/line_display.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/location.hpp"
#include "ui/pages/navigator.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kBuyNow{"Buy Now", "去购买"};
constexpr Tr kGoShare{"Go Share", "去邀请"};

constexpr Tr kPackageUsedUp{"current month's package has been consumed.",
                            "当月套餐内的流量已经消耗完"};
constexpr Tr kBuyPackage{
    "If you continue to use, please purchase our data package package. Thank you for your "
    "recognition of our product.",
    "如继续使用，请购买我们的流量包套餐"};
constexpr Tr kVipExpired{"Your Vip has expired", "vip线路套餐已过期"};
constexpr Tr kBuyVip{
    "If you continue to use, please purchase our VIP package. Thank you for your recognition of "
    "our product.",
    "如继续使用，请购买我们的VIP套餐"};
constexpr Tr kTrafficUsedUp{"Your traffic has been consumed.", "您的流量已经消耗完"};
constexpr Tr kShareOrBuy{
    "continue to use it, you can:\n 1. share our app to your friends to earn benefits \n 2. "
    "purchase our VIP \n Thank you for your recognition of our product.",
    "如继续使用，您可以:\n 1 向朋友推荐我们的产品,赚取福利\n 2 购买我们的套餐"};
constexpr Tr kUnderRepair{
    "Your dedicated line is being repaired due to a fault! You can contact our customer service "
    "or submit a work order.",
    "您的专线因故障正在修复中!可联系客服或者提交工单"};
constexpr Tr kLineExpired{"Your dedicated line has expired", "您的专线已过期"};
constexpr Tr kRenewLine{"If you want to continue using it, please renew it at [My] - [My Line]",
                        "如需继续使用，请至[我的]-[我的专线]页面续费"};

// BuyOrCancel and BuyOrShare differ in their second button; IKnow has a single button that just
// closes.
enum class Offer { BuyOrCancel, BuyOrShare, IKnow };

struct GateTexts {
  const Tr* heading;
  const Tr* text;  // null: a heading alone
  Offer offer;
};

// The pointers refer to the namespace-level constants above, so the returned struct may be copied
// and kept freely.
GateTexts textsOf(GateDialog dialog) {
  switch (dialog) {
    case GateDialog::PackageUsedUp:
      return {&kPackageUsedUp, &kBuyPackage, Offer::BuyOrCancel};
    case GateDialog::VipExpired:
      return {&kVipExpired, &kBuyVip, Offer::BuyOrCancel};
    case GateDialog::TrafficUsedUp:
      return {&kTrafficUsedUp, &kBuyVip, Offer::BuyOrCancel};
    case GateDialog::VipExpiredShare:
      return {&kVipExpired, &kShareOrBuy, Offer::BuyOrShare};
    case GateDialog::LineUnderRepair:
      return {&kUnderRepair, nullptr, Offer::IKnow};
    // None shares the LineExpired wording so that the function has a result for it too;
    // openSharedLine and openSpecialLine filter None out before they ask for a dialog.
    case GateDialog::LineExpired:
    case GateDialog::None:
      break;
  }
  return {&kLineExpired, &kRenewLine, Offer::IKnow};
}

// Closes the dialog, then pushes the location.
std::function<void(AlertDialog&)> closeAndPush(PageContext& context, std::string location) {
  // Holds the navigator pointer and a copy of the location, not the context, so the button may be
  // pressed long after this call. The navigator itself has to outlive the dialog.
  return [navigator = context.navigator, location](AlertDialog& dialog) {
    dialog.accept();
    if (navigator != nullptr) navigator->push(location);
  };
}

void closeOnly(AlertDialog& dialog) {
  dialog.accept();
}

// The full record travels as encoded JSON in param, so the location describes the line without an
// id to look up.
std::string locationOf(std::string_view type, const nlohmann::ordered_json& line) {
  return buildLocation(
      "/tarnix",
      {{"type", std::string(type)}, {"auto", "true"}, {"param", encodeLineParam(line.dump())}});
}

// True means that the gates let the line through, not that a page opened: a hidden page leaves the
// navigator alone and gives the same result. A null page skips the visibility test and navigates.
bool go(QWidget* page, PageContext& context, const std::string& location) {
  if (page != nullptr && !page->isVisible()) return true;
  if (context.navigator != nullptr) context.navigator->go(location);
  return true;
}

}  // namespace

GateDialog accountGate(const std::optional<UserRecord>& user) {
  // Without a user there is nothing to measure, so no dialog is due.
  if (!user) return GateDialog::None;
  const bool noTraffic = userTraffic(*user) < 1;
  const bool noDays = user->time < 1;
  // Traffic is tested before days where each has its own dialog: role 4 with traffic 0 and time 0
  // gets TrafficUsedUp, not VipExpired. Role 5 has one dialog for either shortage, and role 2
  // ignores the days.
  switch (user->role) {
    case 5:
      return noTraffic || noDays ? GateDialog::VipExpiredShare : GateDialog::None;
    case 4:
      if (noTraffic) return GateDialog::TrafficUsedUp;
      return noDays ? GateDialog::VipExpired : GateDialog::None;
    case 3:
      if (noTraffic) return GateDialog::PackageUsedUp;
      return noDays ? GateDialog::VipExpired : GateDialog::None;
    case 2:
      return noTraffic ? GateDialog::PackageUsedUp : GateDialog::None;
    default:
      return GateDialog::None;
  }
}

GateDialog specialLineGate(const SpecialLine& line) {
  // Expiry outranks repair: a line with remain 0 and status 0 is reported as expired.
  if (line.remain <= 0) return GateDialog::LineExpired;
  return line.status == 0 ? GateDialog::LineUnderRepair : GateDialog::None;
}

AlertDialog* openGateDialog(QWidget* host, PageContext& context, GateDialog dialog) {
  const AppLocalizations& t = context.texts;
  const GateTexts gate = textsOf(dialog);
  // Every heading and text is shown after one blank.
  const QString heading = QStringLiteral(" ") + t.qtext(*gate.heading);
  const QString text = gate.text != nullptr ? QStringLiteral(" ") + t.qtext(*gate.text) : QString();
  AlertDialog* shown = nullptr;
  switch (gate.offer) {
    case Offer::BuyOrCancel:
      shown =
          new AlertDialog(host, heading, text, t.qtext(kBuyNow), closeAndPush(context, "/market"),
                          /*dismissible=*/true);
      shown->addButton(t.qtext(texts::kCancel), &closeOnly);
      break;
    case Offer::BuyOrShare:
      shown =
          new AlertDialog(host, heading, text, t.qtext(kBuyNow), closeAndPush(context, "/market"),
                          /*dismissible=*/true);
      shown->addButton(t.qtext(kGoShare), closeAndPush(context, "/invite_friend_page"));
      break;
    case Offer::IKnow:
      shown = new AlertDialog(host, heading, text, t.qtext(texts::kIKnow), &closeOnly,
                              /*dismissible=*/true);
      break;
  }
  shown->setIconVisible(false);
  return shown;
}

std::string connectLocation(const SharedNode& node) {
  return locationOf("share", sharedNodeToJson(node));
}

std::string connectLocation(const SpecialLine& line) {
  return locationOf("special", specialLineToJson(line));
}

bool openSharedLine(QWidget* page, PageContext& context, const SharedNode& node) {
  const GateDialog refusal = accountGate(context.session.user());
  if (refusal != GateDialog::None) {
    // Without a page there is no host for a dialog, but the refusal still stands and false is
    // returned.
    if (page != nullptr) openGateDialog(page, context, refusal);
    return false;
  }
  return go(page, context, connectLocation(node));
}

// Only the line's own state is checked here; the account's traffic and days play no part.
bool openSpecialLine(QWidget* page, PageContext& context, const SpecialLine& line) {
  const GateDialog refusal = specialLineGate(line);
  if (refusal != GateDialog::None) {
    if (page != nullptr) openGateDialog(page, context, refusal);
    return false;
  }
  return go(page, context, connectLocation(line));
}

}  // namespace tarnix::ui
