/*
 * Shows one line with its connect button, mode rows, traffic figures and expiry banner. The
 * constructor builds the widgets, fills them through the update methods, then connects those
 * methods to the stores, so later changes arrive by signal. Clicks go the other way, through the
 * connect flow to the bridge, and the button's look follows the status model rather than the
 * click. The page may hold no line, and the status model, navigator and overlay may be null, so
 * they are checked before use.
 */
#include "ui/connection/connect_page.hpp"

#include <fmt/format.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/connection/line_display.hpp"
#include "ui/connection/line_widgets.hpp"
#include "ui/connection/mode_switches.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/pages/page_assets.hpp"
#include "ui/state/connection_status.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kStartFailed{"Start Failed", "启动失败"};
constexpr Tr kStartFailedText{
    "Possible antivirus blockage. Please add Tarnix and tarnix_service to the exclusion list.",
    "可能是被杀毒软件拦截，请在杀毒软件中，将Tarnix "
    "以及tarnix_service添加到信任区,如需协助，可提交工单"};
constexpr Tr kDisconnectPrompt{"The line is connected, is it disconnected?",
                               "线路已连接，是否断开"};
constexpr Tr kKeep{"Keep", "保持连接"};
constexpr Tr kDisconnect{"Disconnect", "断开连接"};
constexpr Tr kTrafficConsumed{"Your traffic has been consumed.", "您的流量已经消耗完"};
constexpr Tr kConnected{"connected", "已连接"};
constexpr Tr kConnecting{"Connecting...", "连接中..."};
constexpr Tr kIp{"Ip", "出口ip"};
constexpr Tr kProxyModel{"Proxy Model", "代理模式"};
constexpr Tr kTunOn{"[tun mode on]", "[tun 模式] 已开启"};
constexpr Tr kTunOff{"[tun mode off]", "[tun 模式]"};
constexpr Tr kTunFull{"Fully proxy system traffic", "增强模式,全面代理系统流量"};
constexpr Tr kTunAdvice{
    "strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to "
    "divert traffic",
    "轻度浏览器代理用户无需开启，建议搭配[智能分流-dns]模式分流"};
constexpr Tr kTransmit{"Transmit", "上行"};
constexpr Tr kReceive{"Receive", "下行"};
constexpr Tr kRunTime{"Run Time", "运行时间"};
constexpr Tr kSpecialLine{"Special Line", "专线"};
constexpr Tr kVipPackage{"VIP Package", "VIP套餐"};
// This text and kDay stand on either side of the day count in the expiry banner, so the two must
// be worded as a pair in both languages.
constexpr Tr kExpireIn{"benefits will expire in ", "权益将在"};
constexpr Tr kDay{"day", "天后到期!"};
constexpr Tr kExpired{"Expired", "已到期"};
constexpr Tr kRenewal{"renewal", "立刻续费"};

constexpr std::string_view kIdleImage = "assets/images/btn_tarnix_idle.png";
constexpr std::string_view kConnectingImage = "assets/images/btn_tarnix_connecting.png";
constexpr std::string_view kConnectedImage = "assets/images/btn_tarnix_connected.png";

constexpr int kButtonIcon = 200;

// The html goes in as it is, so callers must escape plain text first. The three-argument arg()
// fills the places in one pass, so a "%2" inside html is not replaced.
QString colouredSpan(const QString& html, const QColor& colour, bool larger = false) {
  return QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
      .arg(colour.name(), larger ? QStringLiteral("font-size:large;") : QString(), html);
}

// The tag is the key under which the lines store keeps this line's delay. Without a line it is
// empty.
std::string lineTag(const PageLine& line) {
  if (const auto request = connectRequestOf(line)) return request->tag;
  return {};
}

}  // namespace

AlertDialog* showStartFailedDialog(QWidget* host, PageContext& context) {
  const AppLocalizations& t = context.texts;
  return new AlertDialog(
      host, t.qtext(kStartFailed), t.qtext(kStartFailedText), t.qtext(texts::kIKnow),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
}

// The order matters: the rows create the labels and buttons that the update methods write to, so
// those run after the whole column is built.
ConnectPage::ConnectPage(PageContext& context, const ConnectTarget& target, QWidget* parent)
    : QWidget(parent), context_(context), line_(target.line), tag_(lineTag(target.line)) {
  setObjectName(QStringLiteral("connectPage"));
  // Without a focus policy the page would not take keyboard focus, and Escape would not reach
  // keyPressEvent().
  setFocusPolicy(Qt::StrongFocus);
  // The "/home" redirect comes back to this line while it is connected.
  if (auto request = connectRequestOf(line_); request && context.status != nullptr) {
    context.status->setCurrentRequest(std::move(request));
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 12, 24, 16);
  column->setSpacing(14);
  column->addWidget(topRow());
  // Without a line there is no info row, and the column closes up.
  if (QWidget* info = lineInfoRow()) column->addWidget(info, 0, Qt::AlignHCenter);

  button_ = new QToolButton(this);
  button_->setObjectName(QStringLiteral("connectButton"));
  button_->setAutoRaise(true);
  button_->setIconSize(QSize(kButtonIcon, kButtonIcon));
  button_->setCursor(Qt::PointingHandCursor);
  buttonLabel_ = new QLabel(button_);
  buttonLabel_->setAlignment(Qt::AlignCenter);
  QFont bold = buttonLabel_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  buttonLabel_->setFont(bold);
  // The label lies over the button; letting the mouse through keeps a click on the word a click on
  // the button.
  buttonLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The word sits in the disc's lower half, under the power symbol.
  auto* over = new QVBoxLayout(button_);
  // With an icon of 200 the margins are 116 above and 36 below, which leaves a band 48 high for
  // the word. They scale with kButtonIcon.
  over->setContentsMargins(0, kButtonIcon * 58 / 100, 0, kButtonIcon * 18 / 100);
  over->addWidget(buttonLabel_, 0, Qt::AlignCenter);
  connect(button_, &QToolButton::clicked, this, &ConnectPage::onConnectButton);
  column->addWidget(button_, 0, Qt::AlignHCenter);

  column->addWidget(proxyModeRow());
  column->addWidget(tunModeRow());
  column->addWidget(buildStatsPanel());
  banner_ = expiryBannerLabel();
  if (banner_ != nullptr) column->addWidget(banner_);
  column->addStretch(1);

  // The signals connected below report later changes only, so the present state has to be written
  // once by hand.
  updateDelay();
  updateRemainTraffic();
  updateConnectButton();
  updateSettings();
  updateStats();
  // The signal is raised for any line's tag; those of other lines are passed over.
  connect(&context.lines, &LinesStore::delayChanged, this, [this](const QString& tag) {
    if (tag.toStdString() == tag_) updateDelay();
  });
  connect(&context.session, &SessionStore::changed, this, &ConnectPage::updateRemainTraffic);
  connect(&context.settings, &SettingsStore::changed, this, &ConnectPage::updateSettings);
  if (context.status != nullptr) {
    // One signal covers both the state and the counters, so the button and the figures are
    // refreshed together.
    connect(context.status, &ConnectionStatusModel::changed, this, [this] {
      updateConnectButton();
      updateStats();
    });
  }
  // The page's own timer: a page that was left (hidden on its way out) or is
  // gone before it fires starts nothing.
  if (target.autoStart) {
    QTimer::singleShot(kAutoStartDelayMs, this, [this] {
      if (isVisible()) connectLine();
    });
  }
}

// Without a line the row ends after the back button and its stretch. The delay label is then not
// created, which is why updateDelay() checks for null.
QWidget* ConnectPage::topRow() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* backButton = new QToolButton(row);
  backButton->setObjectName(QStringLiteral("backButton"));
  backButton->setText(QStringLiteral("\u2190"));
  backButton->setAutoRaise(true);
  connect(backButton, &QToolButton::clicked, this, &ConnectPage::back);
  layout->addWidget(backButton);
  const auto request = connectRequestOf(line_);
  if (!request) {
    layout->addStretch(1);
    return row;
  }
  auto* flag = new QLabel(row);
  flag->setFixedSize(24, 24);
  flag->setAlignment(Qt::AlignCenter);
  flag->setPixmap(countryFlagPixmap(request->contry, 24));
  layout->addWidget(flag);
  auto* name = plainLabel(QString::fromStdString(request->name), row);
  name->setObjectName(QStringLiteral("lineName"));
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  name->setFont(bold);
  layout->addWidget(name, 1);
  delay_ = new QLabel(row);
  delay_->setObjectName(QStringLiteral("delayLabel"));
  // Rich text is needed because updateDelay() sets the figure as a coloured span.
  delay_->setTextFormat(Qt::RichText);
  layout->addWidget(delay_);
  probe_ = new QToolButton(row);
  probe_->setObjectName(QStringLiteral("probeButton"));
  probe_->setText(QStringLiteral("\u21BB"));
  probe_->setFixedHeight(28);
  probe_->setAutoRaise(true);
  probe_->setStyleSheet(QStringLiteral("color: rgb(76, 175, 80); font-size: 18px;"));
  // No result is read here; the delay label changes when the lines store reports a new delay for
  // this tag.
  connect(probe_, &QToolButton::clicked, this, [this] { pingLine(context_.bridge, line_); });
  layout->addWidget(probe_);
  return row;
}

// A special line's text is fixed and set here once. For a shared node the label is left empty and
// updateRemainTraffic() fills it. Returns null when the page has no line, and the constructor then
// adds nothing.
QWidget* ConnectPage::lineInfoRow() {
  if (std::holds_alternative<std::monostate>(line_)) return nullptr;
  info_ = new QLabel(this);
  info_->setObjectName(QStringLiteral("lineInfo"));
  // Plain text keeps the line break in the special line's text and shows the address literally,
  // never as markup.
  info_->setTextFormat(Qt::PlainText);
  info_->setAlignment(Qt::AlignCenter);
  if (const auto* special = std::get_if<SpecialLine>(&line_)) {
    const AppLocalizations& t = context_.texts;
    info_->setText(t.qtext(kBandwidthLabel) +
                   QStringLiteral(":%1M \n").arg(bandwidthMegabits(special->bandwidth)) +
                   t.qtext(kIp) +
                   QStringLiteral(":[%1]").arg(QString::fromStdString(special->addr)));
    info_->setWordWrap(true);
    info_->setMaximumWidth(320);
  }
  return info_;
}

// The mode's name is left empty here; updateSettings() writes it, at construction and whenever the
// settings store reports a change.
QWidget* ConnectPage::proxyModeRow() {
  auto* row = new QPushButton(this);
  row->setObjectName(QStringLiteral("proxyModeRow"));
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  row->setMinimumHeight(44);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 4, 12, 4);
  layout->addWidget(plainLabel(QStringLiteral("\u2637"), row));
  layout->addWidget(plainLabel(context_.texts.qtext(kProxyModel), row));
  layout->addStretch(1);
  modeName_ = plainLabel({}, row);
  modeName_->setObjectName(QStringLiteral("proxyModeName"));
  layout->addWidget(modeName_);
  layout->addWidget(plainLabel(QStringLiteral("\u203A"), row));
  connect(row, &QPushButton::clicked, this, [this] { new ProxyModeSheet(this, context_); });
  return row;
}

QWidget* ConnectPage::tunModeRow() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 0, 12, 0);
  layout->setSpacing(12);
  tun_ = new QCheckBox(row);
  tun_->setObjectName(QStringLiteral("tunSwitch"));
  // Uses clicked, not toggled: setChecked() in updateSettings() raises toggled as well, and a
  // switch that merely follows the settings must not ask for another run mode change.
  connect(tun_, &QCheckBox::clicked, this, [this](bool on) { switchRunMode(context_, line_, on); });
  tunText_ = new QLabel(row);
  tunText_->setTextFormat(Qt::PlainText);
  tunText_->setWordWrap(true);
  // Limits the wrapped text to the height of six lines in the label's font.
  tunText_->setMaximumHeight(tunText_->fontMetrics().lineSpacing() * 6);
  layout->addWidget(tun_, 0, Qt::AlignTop);
  layout->addWidget(tunText_, 1);
  return row;
}

// The labels stay empty until updateStats() finds the line connected; until then the whole panel
// is hidden.
QWidget* ConnectPage::buildStatsPanel() {
  stats_ = new QWidget(this);
  stats_->setObjectName(QStringLiteral("statsPanel"));
  auto* layout = new QVBoxLayout(stats_);
  layout->setContentsMargins(12, 0, 12, 0);
  tx_ = plainLabel({}, stats_);
  rx_ = plainLabel({}, stats_);
  runTime_ = plainLabel({}, stats_);
  layout->addWidget(tx_);
  layout->addWidget(rx_);
  layout->addWidget(runTime_);
  return stats_;
}

// Returns null when no reminder is due. A special line gets one below 30 remaining days: 12 shows
// the count, 0 shows the expired text. A shared node needs a known user with less than 15 in time
// and a role above 2, so time 10 with role 3 shows it and role 2 does not. The text is put
// together once, when the page is built.
QLabel* ConnectPage::expiryBannerLabel() {
  const AppLocalizations& t = context_.texts;
  QString html;
  std::string renewLocation;
  if (const auto* special = std::get_if<SpecialLine>(&line_)) {
    if (special->remain >= 30) return nullptr;
    html = t.qtext(kSpecialLine).toHtmlEscaped();
    if (special->remain != 0) {
      html += t.qtext(kExpireIn).toHtmlEscaped() +
              colouredSpan(QString::number(special->remain), kWarningRed, true) +
              t.qtext(kDay).toHtmlEscaped();
    } else {
      html += colouredSpan(t.qtext(kExpired).toHtmlEscaped(), kWarningRed);
    }
    renewLocation = "/my_special_line";
  } else if (std::holds_alternative<SharedNode>(line_)) {
    const auto& user = context_.session.user();
    if (!user || user->time >= 15 || user->role <= 2) return nullptr;
    html = t.qtext(kVipPackage).toHtmlEscaped() + t.qtext(kExpireIn).toHtmlEscaped() +
           colouredSpan(QString::number(user->time), kWarningRed, true) +
           t.qtext(kDay).toHtmlEscaped();
    renewLocation = "/market";
  } else {
    return nullptr;
  }
  // The href is a mere token that makes the label raise linkActivated; the handler ignores it and
  // pushes renewLocation, chosen above by the kind of line.
  html += QStringLiteral("<a href=\"renew\">[ %1 ]</a>").arg(t.qtext(kRenewal).toHtmlEscaped());
  auto* banner = new QLabel(this);
  banner->setObjectName(QStringLiteral("expiryBanner"));
  banner->setTextFormat(Qt::RichText);
  banner->setWordWrap(true);
  banner->setText(html);
  connect(banner, &QLabel::linkActivated, this, [this, renewLocation] {
    if (context_.navigator != nullptr) context_.navigator->push(renewLocation);
  });
  return banner;
}

// A line with no stored delay shows nothing, which differs from a failed probe: a stored 0 shows
// the time-out text in red, and a stored 420 shows "420ms" in yellow.
void ConnectPage::updateDelay() {
  if (delay_ == nullptr) return;
  const auto found = context_.lines.delays.find(tag_);
  if (found == context_.lines.delays.end()) {
    delay_->clear();
    return;
  }
  const AppLocalizations& t = context_.texts;
  const DelayBand band = delayBand(found->second);
  // A failed probe shows as a time-out, as on the line list.
  const QString figure = band == DelayBand::Timeout
                             ? t.qtext(kTimeoutLabel).toHtmlEscaped()
                             : QString::number(found->second) + QStringLiteral("ms");
  delay_->setText(t.qtext(kDelayLabel).toHtmlEscaped() + QStringLiteral(":") +
                  colouredSpan(figure, delayColour(band)));
}

// Leaves a special line alone, since its label carries bandwidth and address and would be
// overwritten. With nobody signed in the remaining traffic is shown as 0.
void ConnectPage::updateRemainTraffic() {
  if (info_ == nullptr || !std::holds_alternative<SharedNode>(line_)) return;
  const auto& user = context_.session.user();
  info_->setText(remainTrafficText(context_.texts, user ? userTraffic(*user) : 0));
}

// A page without a status model is drawn as idle, the same reading onConnectButton() uses.
void ConnectPage::updateConnectButton() {
  const TarnixStatus status =
      context_.status != nullptr ? context_.status->status() : TarnixStatus::Idle;
  const AppLocalizations& t = context_.texts;
  switch (status) {
    case TarnixStatus::Connected:
      button_->setIcon(QIcon(pageAssetPixmap(kConnectedImage)));
      buttonLabel_->setText(t.qtext(kConnected));
      buttonLabel_->setStyleSheet(QStringLiteral("color: rgb(46, 164, 79);"));
      break;
    case TarnixStatus::Connecting:
      button_->setIcon(QIcon(pageAssetPixmap(kConnectingImage)));
      buttonLabel_->setText(t.qtext(kConnecting));
      buttonLabel_->setStyleSheet(QStringLiteral("color: rgb(33, 150, 243);"));
      break;
    case TarnixStatus::Idle:
    // Disconnecting looks like idle, yet a click has no effect until the status has really become
    // Idle.
    case TarnixStatus::DisConnecting:
      button_->setIcon(QIcon(pageAssetPixmap(kIdleImage)));
      buttonLabel_->clear();
      break;
  }
  // Visibility follows the text, so the idle picture carries no empty label.
  buttonLabel_->setVisible(!buttonLabel_->text().isEmpty());
}

// Brings the mode name, the switch and its text in line with the settings store. The switch
// therefore shows the stored run mode, whatever the last click asked for.
void ConnectPage::updateSettings() {
  const AppLocalizations& t = context_.texts;
  modeName_->setText(proxyModeName(t, context_.settings.config.ctl.proxy_mode));
  const bool tun = context_.settings.runMode == WindowsRunMode::Tun;
  tun_->setChecked(tun);
  tunText_->setText(t.qtext(tun ? kTunOn : kTunOff) + QStringLiteral(" ") + t.qtext(kTunFull) +
                    QStringLiteral("\n") + t.qtext(kTunAdvice));
}

// Past the early return the status is known to be non-null, because connected can be true only
// with a model. The counters are divided as integers, so 2047 shows as 1 K.
void ConnectPage::updateStats() {
  const ConnectionStatusModel* status = context_.status;
  const bool connected = status != nullptr && status->status() == TarnixStatus::Connected;
  stats_->setVisible(connected);
  if (!connected) return;
  const AppLocalizations& t = context_.texts;
  tx_->setText(t.qtext(kTransmit) + QStringLiteral(" %1 K").arg(status->tx() / 1024));
  rx_->setText(t.qtext(kReceive) + QStringLiteral(" %1 K").arg(status->rx() / 1024));
  runTime_->setText(t.qtext(kRunTime) + QStringLiteral(" ") + formatRunTime(status->runSeconds()));
}

// Serves both the button and the automatic start. Without a line the user is sent home, and a
// refusal opens the dialog with the antivirus hint. A failed call shows nothing here, as
// startLine() has already logged it.
void ConnectPage::connectLine() {
  switch (startLine(context_, line_)) {
    case StartResult::NoLine:
      if (context_.navigator != nullptr) context_.navigator->go(kHomeLocation);
      break;
    case StartResult::Refused:
      showStartFailedDialog(this, context_);
      break;
    case StartResult::Accepted:
    case StartResult::CallFailed:
      break;
  }
}

void ConnectPage::onConnectButton() {
  const TarnixStatus status =
      context_.status != nullptr ? context_.status->status() : TarnixStatus::Idle;
  logDebug(fmt::format("status:{}", enumText(status)));
  switch (connectButtonAction(status, line_, context_.session.user())) {
    case ButtonAction::Start:
      connectLine();
      break;
    // Tells the user why nothing starts, then leaves for the home location; the line is not
    // touched.
    case ButtonAction::NoTraffic:
      if (context_.overlay != nullptr)
        context_.overlay->showInfo(context_.texts.qtext(kTrafficConsumed));
      if (context_.navigator != nullptr) context_.navigator->go(kHomeLocation);
      break;
    case ButtonAction::Stop:
      stopLine(context_);
      break;
    case ButtonAction::Ignore:
      break;
  }
}

// Returns true when it has dealt with the back press by asking, which happens only while
// connected; the callers must then stay on the page. False leaves the navigation to them. Neither
// answer in the dialog leaves the page: one closes the dialog, the other also stops the line.
bool ConnectPage::onConnectPageBack() {
  logDebug("connect page back");
  if (context_.status == nullptr || context_.status->status() != TarnixStatus::Connected) {
    return false;
  }
  const AppLocalizations& t = context_.texts;
  auto* prompt = new AlertDialog(
      this, t.qtext(texts::kNotify), t.qtext(kDisconnectPrompt), t.qtext(kKeep),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
  // The handler captures the context rather than the page, so stopping the line does not depend on
  // page members.
  PageContext* ctx = &context_;
  prompt->addButton(t.qtext(kDisconnect), [ctx](AlertDialog& shown) {
    shown.accept();
    stopLine(*ctx);
  });
  prompt->setIconVisible(false);
  return true;
}

// The arrow goes to the desktop home, while Escape pops the navigator; both first let
// onConnectPageBack() ask.
void ConnectPage::back() {
  if (onConnectPageBack()) return;
  if (context_.navigator != nullptr) context_.navigator->go(kDesktopHomeLocation);
}

void ConnectPage::keyPressEvent(QKeyEvent* event) {
  // Escape is the desktop's back press.
  if (event->key() == Qt::Key_Escape) {
    if (!onConnectPageBack() && context_.navigator != nullptr) context_.navigator->pop();
    return;
  }
  // Other keys go to the base class so that Qt's usual handling still applies.
  QWidget::keyPressEvent(event);
}

// Wraps the page in the desktop frame. The null argument is the top bar's place: this page brings
// its own row with the back button.
QWidget* buildConnectPage(PageContext& context, const ConnectTarget& target) {
  auto* page = new ConnectPage(context, target);
  return new DesktopFrame(context, page, nullptr, std::string(kConnectLocation));
}

}  // namespace tarnix::ui
