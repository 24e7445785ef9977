/*
 * Lets the user change how traffic is routed and how the Windows client runs, and passes each
 * choice on to the settings store and the running connection. ProxyModeSheet is a bottom sheet
 * laid over the whole window; a tap on a row ends in onProxyModeChosen, which updates the store,
 * notifies its listeners and then tells the bridge. switchRunMode likewise saves and announces the
 * mode first, then restarts a live connection where it can.
 */
#include "ui/connection/mode_switches.hpp"

#include <fmt/format.h>

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/i18n/app_logger.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/state/connection_status.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kGlobalProxy{"Global Proxy", "全局代理"};
constexpr Tr kBranchDns{"Branch Base DNS", "智能分流-DNS"};
constexpr Tr kBranchRule{"Branch Base Rule", "智能分流-白名单"};

// The title is a pointer because proxyModeName uses the same text, which keeps the sheet and the
// mode's name elsewhere in step.
struct SheetRow {
  ProxyMode mode;
  const Tr* title;
  Tr detail;
};

// The order here is the order on the sheet, and the index of an entry is what choose receives. The
// constructor's loop counts to 3, so a further entry needs that bound and the rows_ array changed
// too.
constexpr SheetRow kSheetRows[]{
    {ProxyMode::AUTO_WHITE,
     &kBranchRule,
     {"Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.",
      "根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性"}},
    {ProxyMode::AUTO_DNS,
     &kBranchDns,
     {"DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.",
      "根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小"}},
    {ProxyMode::GLOBAL_PROXY,
     &kGlobalProxy,
     {"All data is accessed through a proxy, and the data usage is relatively high.",
      "所有的数据都通过代理方式访问,流量消耗最快"}},
};

}  // namespace

QString proxyModeName(const AppLocalizations& texts, ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY:
      return texts.qtext(kGlobalProxy);
    case ProxyMode::AUTO_DNS:
      return texts.qtext(kBranchDns);
    // DIRECT has no name of its own and is shown as the rule-based mode, although the sheet has no
    // row for it.
    case ProxyMode::AUTO_WHITE:
    case ProxyMode::DIRECT:
      break;
  }
  return texts.qtext(kBranchRule);
}

void onProxyModeChosen(PageContext& context, std::optional<ProxyMode> mode) {
  // No mode means that nothing was changed, so neither the store nor the bridge is touched.
  if (!mode) return;
  logDebug(fmt::format("Proxy model onchange:{}", enumText(*mode)));
  context.settings.config.ctl.proxy_mode = *mode;
  context.settings.notify();
  // The reply is not looked at: the row already shows the new mode.
  bridgeSetProxyPolicy(context.bridge, *mode);
}

void switchRunMode(PageContext& context, const PageLine& line, bool tunOn) {
  const WindowsRunMode mode = tunOn ? WindowsRunMode::Tun : WindowsRunMode::System;
  // The preference first, so that it and the store agree from here on.
  saveRunModePref(mode);
  context.settings.runMode = mode;
  context.settings.notify();
  // Without a live connection there is nothing to restart; the stored mode is the whole effect.
  if (context.status != nullptr && context.status->status() == TarnixStatus::Connected) {
    if (const auto outbound = outboundText(line)) {
      restartInRunMode(context, *outbound);
    } else if (context.navigator != nullptr) {
      // No line to restart: the running one keeps the old mode until its next start.
      context.navigator->go(kHomeLocation);
    }
  }
  logDebug(fmt::format("windows tun mode :{}", tunOn));
}

// The parent is the host's top-level window, not the host, so the dimmed barrier covers everything
// in that window.
ProxyModeSheet::ProxyModeSheet(QWidget* host, PageContext& context)
    : QWidget(host->window()), context_(context), card_(new QWidget(this)) {
  setObjectName(QStringLiteral("proxyModeSheetBarrier"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#proxyModeSheetBarrier { background: rgba(0, 0, 0, 120); }"
                     "#proxyModeSheet { background: white; border-top-left-radius: 14px;"
                     " border-top-right-radius: 14px; }"
                     "#proxyModeSheet QLabel { color: #5b6573; }"
                     "#proxyModeSheet QRadioButton { color: #1d1d1f; font-weight: bold; }"));
  card_->setObjectName(QStringLiteral("proxyModeSheet"));
  card_->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(24, 18, 24, 40);
  column->setSpacing(4);
  const ProxyMode current = context.settings.config.ctl.proxy_mode;
  for (int i = 0; i < 3; ++i) {
    const SheetRow& row = kSheetRows[i];
    rows_[i] = new QRadioButton(context.texts.qtext(*row.title), card_);
    // With exclusivity on, Qt would group the three buttons and refuse to uncheck the selected
    // one. Here the mode in the store decides, and a mode without a row leaves all three
    // unchecked.
    rows_[i]->setAutoExclusive(false);
    rows_[i]->setChecked(row.mode == current);
    auto* detail = new QLabel(context.texts.qtext(row.detail), card_);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setContentsMargins(26, 0, 0, 10);
    column->addWidget(rows_[i]);
    column->addWidget(detail);
    // A click never leaves the button's own check state changed: the sheet
    // decides and closes.
    connect(rows_[i], &QRadioButton::clicked, this, [this, i] { choose(i); });
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The stretch takes the free height and pushes the card to the bottom edge.
  outer->addStretch(1);
  outer->addWidget(card_);
  QWidget* window = parentWidget();
  // No layout manages the sheet within the window, so it takes the window's size now and follows
  // later resizes through the filter. A child added to a visible window also stays hidden until
  // shown.
  window->installEventFilter(this);
  setGeometry(window->rect());
  show();
  raise();
}

void ProxyModeSheet::choose(int index) {
  // The store is asked rather than the button, whose check state the click has already flipped.
  // With AUTO_DNS active, index 1 reports no mode while index 2 reports GLOBAL_PROXY; the sheet
  // closes either way.
  const SheetRow& row = kSheetRows[index];
  // The rows toggle: the selected one tapped again reports no mode.
  const bool wasSelected = context_.settings.config.ctl.proxy_mode == row.mode;
  onProxyModeChosen(context_, wasSelected ? std::nullopt : std::optional<ProxyMode>(row.mode));
  close();
}

void ProxyModeSheet::close() {
  hide();
  // Deferred because this runs inside a click or press handler of the sheet, which must still
  // exist when that handler returns.
  deleteLater();
}

void ProxyModeSheet::mousePressEvent(QMouseEvent* event) {
  // Accepting the press keeps it from travelling on to the window behind the sheet.
  event->accept();
  if (!card_->geometry().contains(event->position().toPoint())) close();
}

bool ProxyModeSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
  }
  // The resize is merely observed; the window still has to handle it itself.
  return false;
}

}  // namespace tarnix::ui
