/*
 * Builds two account pages: one shows the user's invitation code with the rules and copies a
 * ready-made invitation, the other shows a number of settlement reports. The invitation page needs
 * no request, since its data comes from the session and the settings. The agent page starts with
 * its text hidden, sends a request from its constructor and fills the text in when a good answer
 * arrives.
 */
#include "ui/account/invite_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/api/endpoints.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

// The line breaks around the code and the site address belong to these texts, because
// inviteShareText joins the pieces without adding any; a translation has to bring its own.
constexpr Tr kInviteLead{"I am using Tarnixt and my invitation code is: \n",
                         "我正在使用TarNix.\n我的邀请码是:"};
constexpr Tr kInviteSite{"The official website  is: \n", "\n他家的官网是:"};
constexpr Tr kInviteClose{
    "After downloading and installing, in [Me - Account Binding], fill in my invitation code and "
    "you can get more trial benefits!",
    "\n下载安装后，在[我的-账号绑定]里，填写我的邀请码，你可以获得更多试用福利!"};
constexpr Tr kMyInviteCode{"My Invite Code", "我的邀请码"};
constexpr Tr kCopyInviteCode{"Copy Invite Code", "复制邀请码"};
constexpr Tr kCopied{"Copied", "已复制"};
constexpr Tr kInviteRules{
    "Invitation rule description: \n. 1 After downloading and installing, friends need to fill in "
    "the invitation code of the inviter on the [Me - Account Binding] page. The binding will take "
    "effect after successful binding. \n. 2 Account binding only occurs once, please remind "
    "friends. \n. 3 After successful binding, both the inviter and invited friends will receive a "
    "3-day 10G traffic benefit.",
    "邀请规则说明:\n.1好友下载安装好，需要在[我的-账号绑定]"
    "页面，填写邀请人的邀请码，绑定成功后生效\n"
    ".2账号绑定仅有一次，请提醒好友\n.3绑定成功以后,邀请人和邀请的好友，都将获得3天10G流量的福利"};
constexpr Tr kAgentReports{"Settlement reports: ", "结算报告: "};

QWidget* whiteCard(QWidget* parent) {
  auto* card = new QWidget(parent);
  card->setObjectName(QStringLiteral("infoCard"));
  // A plain QWidget needs this to paint the background and border that the style sheet gives it.
  card->setAttribute(Qt::WA_StyledBackground);
  return card;
}

QLabel* plainText(const QString& text, const char* name) {
  auto* label = new QLabel(text);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// One sheet serves both pages, with rules chosen by object name, so renaming a widget here drops
// its style without any error.
const QString kInfoPageStyle = QStringLiteral(
    "#invitePage, #agentPage { background: #f2f4f7; }"
    "#infoCard { background: white; border: 1px solid #e3e7ec; border-radius: 12px; }"
    "#inviteLabel, #agentText { color: #8a94a1; }");

}  // namespace

QString inviteShareText(const AppLocalizations& texts, const std::string& code,
                        const std::string& webSite) {
  return texts.qtext(kInviteLead) + QString::fromStdString(code) + texts.qtext(kInviteSite) +
         QString::fromStdString(webSite) + texts.qtext(kInviteClose);
}

InvitePage::InvitePage(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("invitePage"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(kInfoPageStyle);
  const AppLocalizations& t = context.texts;
  // Read once while the page is built; nothing here listens to the session, so a later change of
  // user does not alter the code shown.
  const auto& user = context.session.user();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  QWidget* codeCard = whiteCard(this);
  auto* codeColumn = new QVBoxLayout(codeCard);
  codeColumn->setContentsMargins(16, 16, 16, 16);
  codeColumn->setSpacing(10);
  QLabel* label = plainText(t.qtext(kMyInviteCode), "inviteLabel");
  label->setAlignment(Qt::AlignCenter);
  codeColumn->addWidget(label);
  // The code to pass on is taken from user->inviter, the same field that copyInvitation uses. With
  // no user the label is empty.
  QLabel* code =
      plainText(QString::fromStdString(user ? user->inviter : std::string()), "inviteCode");
  code->setAlignment(Qt::AlignCenter);
  // Lets the user select the code by itself, whereas the button copies the whole invitation.
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont big = code->font();
  big.setBold(true);
  // Twice the label's own size, so it follows the application's font: 9 points become 18.
  big.setPointSizeF(big.pointSizeF() * 2.0);
  code->setFont(big);
  codeColumn->addWidget(code);
  auto* copy = new QPushButton(t.qtext(kCopyInviteCode));
  copy->setObjectName(QStringLiteral("copyInviteButton"));
  copy->setCursor(Qt::PointingHandCursor);
  connect(copy, &QPushButton::clicked, this, &InvitePage::copyInvitation);
  codeColumn->addWidget(copy, 0, Qt::AlignHCenter);
  column->addWidget(codeCard);

  QWidget* rulesCard = whiteCard(this);
  auto* rulesColumn = new QVBoxLayout(rulesCard);
  rulesColumn->setContentsMargins(16, 16, 16, 16);
  rulesColumn->addWidget(plainText(t.qtext(kInviteRules), "inviteRules"));
  column->addWidget(rulesCard);
  column->addStretch(1);
}

// Reads the user and the site address at the moment of the click, so the copied text has their
// current values even if the page was built earlier.
void InvitePage::copyInvitation() {
  const auto& user = context_.session.user();
  QGuiApplication::clipboard()->setText(inviteShareText(
      context_.texts, user ? user->inviter : std::string(), context_.settings.site.sys.web_side));
  if (context_.overlay != nullptr) context_.overlay->showSuccess(context_.texts.qtext(kCopied));
}

// body_ is created without a parent and passes to the page when the column, already set on the
// page, takes it in.
AgentPage::AgentPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context), body_(plainText(QString(), "agentText")) {
  setObjectName(QStringLiteral("agentPage"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(kInfoPageStyle);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  body_->setAlignment(Qt::AlignCenter);
  column->addWidget(body_);
  column->addStretch(1);
  // Hides the text until there is a report, so the page does not show an empty label or a count of
  // zero before the answer.
  rebuild();
  [[maybe_unused]] auto opening = load();
}

// The label follows report_: hidden without a value, and with a count of 3 it reads "Settlement
// reports: 3" in English.
void AgentPage::rebuild() {
  body_->setVisible(report_.has_value());
  if (report_) {
    body_->setText(context_.texts.qtext(kAgentReports) + QString::number(report_->report_count));
  }
}

QCoro::Task<void> AgentPage::load() {
  QPointer<AgentPage> self = this;
  PageContext& context = context_;
  // The overlay is kept in a local, because the loading message has to be closed after the wait
  // even if the page no longer exists.
  Overlay* overlay = context.overlay;
  const QString progress = QStringLiteral("loading");
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  // With no user the request goes out with uid 0.
  auto call = apiAgentDetail(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  // The request has ended: the loading message goes, whatever the answer.
  if (overlay != nullptr && overlay->kind() == Overlay::Kind::Loading &&
      overlay->text() == progress)
    overlay->close();
  // Checked after the message is closed, so leaving the page early does not leave that message on
  // screen. From here on the code uses members.
  if (!self) co_return;
  // A failed request or a refusal shows no message and leaves report_ as it was; loadEnded is
  // emitted in those cases too.
  if (answer && answer->code == 0 && answer->data) {
    report_ = *answer->data;
    rebuild();
  }
  emit loadEnded();
}

QWidget* buildInvitePage(PageContext& context, const RouteParams&) {
  return new DesktopFrame(context, new InvitePage(context), new FrameTopBar(context.texts),
                          std::string("/invite_friend_page"));
}

QWidget* buildAgentPage(PageContext& context, const RouteParams&) {
  return new DesktopFrame(context, new AgentPage(context), new FrameTopBar(context.texts),
                          std::string("/agent"));
}

}  // namespace tarnix::ui
