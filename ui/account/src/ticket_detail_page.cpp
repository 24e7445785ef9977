/*
 * Shows one support ticket: a header with its status and a close button, the conversation as
 * bubbles, and a row for replying. The page draws the record it was given at once and then asks
 * the backend for the status and the messages. The requests share ticket_: they store their
 * results in it and call rebuild(), which redraws the status, the buttons and the bubbles from it.
 * Each request is a coroutine that checks after its wait whether the page still exists and stops
 * if not. requestEnded tells that a request is over, and a successful close emits returned as
 * well.
 */
#include "ui/account/ticket_detail_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/account/card_column.hpp"
#include "ui/account/clamped_label.hpp"
#include "ui/account/counted_text_edit.hpp"
#include "ui/account/ticket_format.hpp"
#include "ui/api/endpoints.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kCloseTicket{"Close Work Order", "关闭工单"};
constexpr char32_t kUserAvatarIcon = 0xE7FD;     // Material "person"
constexpr char32_t kSupportAvatarIcon = 0xE311;  // Material "headset_mic"
constexpr char32_t kCloseTicketIcon = 0xE5CD;
constexpr char32_t kSendReplyIcon = 0xE163;

// Plain text format keeps anything in a ticket or message that looks like markup from being read
// as such.
QLabel* ticketText(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace

// own_ decides the side, the avatar and the colours: the user's own messages sit at the right, the
// others at the left. It is also set as a property, so it can be read from the widget.
TicketMessageBubble::TicketMessageBubble(const TicketMessage& message, QWidget* parent)
    : QWidget(parent), own_(isOwnTicketMessage(message)) {
  setObjectName(QStringLiteral("ticketMessage"));
  setProperty("own", own_);
  time_ =
      ticketText(QString::fromStdString(formatTicketTime(message.created_at)), this, "messageTime");
  QFont small = time_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  time_->setFont(small);
  auto* avatar = new QLabel(this);
  avatar->setObjectName(QStringLiteral("messageAvatar"));
  avatar->setPixmap(menuIconPixmap(own_ ? kUserAvatarIcon : kSupportAvatarIcon, false,
                                   own_ ? QColor(0x3d, 0x7b, 0xf2) : QColor(0x60, 0x6c, 0x7a), 22));
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  if (own_) {
    head->addStretch(1);
    head->addWidget(time_);
    head->addWidget(avatar);
  } else {
    head->addWidget(avatar);
    head->addWidget(time_);
    head->addStretch(1);
  }
  content_ = ticketText(QString::fromStdString(message.content), this, "messageContent");
  content_->setWordWrap(true);
  content_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont body = content_->font();
  body.setPixelSize(14);
  content_->setFont(body);
  // The corner next to the sender's avatar stays square.
  content_->setStyleSheet(
      own_ ? QStringLiteral("background: #3d7bf2; color: white; padding: 10px;"
                            " border-radius: 15px; border-top-right-radius: 0px;")
           : QStringLiteral("background: #e9ecf0; color: black; padding: 10px;"
                            " border-radius: 15px; border-top-left-radius: 0px;"));
  auto* box = new QHBoxLayout;
  // The empty side has a stretch of 1 against the content's 3, so a bubble takes about three
  // quarters of the width, around 600 of 800 pixels. The side left empty is the one away from the
  // avatar.
  if (own_) box->addStretch(1);
  box->addWidget(content_, 3);
  if (!own_) box->addStretch(1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addLayout(head);
  column->addLayout(box);
}

// Fills ticket_ from the record passed in, but leaves form_date empty: the messages come only with
// loadDetail(). The two layouts are made without a parent here and attached further down.
TicketDetailPage::TicketDetailPage(PageContext& context, const TicketRecord& ticket,
                                   QWidget* parent)
    : QWidget(parent),
      context_(context),
      ticket_{.w_id = ticket.id,
              .create_date = ticket.created_at,
              .status = ticket.status,
              .title = ticket.title,
              .form_date = {}},
      status_(nullptr),
      header_(new QVBoxLayout),
      messages_(new QVBoxLayout) {
  const AppLocalizations& t = context.texts;
  setObjectName(QStringLiteral("ticketDetailPage"));

  // Header: time, number and issue at the left (two thirds), the status and
  // the close button at the right.
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("ticketHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 12, 16, 12);
  auto* left = new QVBoxLayout;
  left->setSpacing(6);
  const auto named = [&](const Tr& name, const std::string& value) {
    return t.qtext(name) + QStringLiteral(": ") + QString::fromStdString(value);
  };
  auto* time =
      new ClampedLabel(named(kTicketTimeLabel, formatTicketTime(ticket_.create_date)), 2, header);
  time->setObjectName(QStringLiteral("ticketTime"));
  left->addWidget(time);
  left->addWidget(
      ticketText(t.qtext(kTicketNumberLabel) + QStringLiteral(":") + QString::number(ticket_.w_id),
                 header, "ticketNumber"));
  auto* title = new ClampedLabel(named(kTicketIssueLabel, ticket_.title), 2, header);
  title->setObjectName(QStringLiteral("ticketTitle"));
  left->addWidget(title);
  headerRow->addLayout(left, 2);
  header_->setSpacing(6);
  status_ = ticketText({}, header, "ticketStatus");
  status_->setAlignment(Qt::AlignRight);
  status_->setWordWrap(true);
  header_->addWidget(status_);
  close_ = new QPushButton(t.qtext(kCloseTicket), header);
  close_->setObjectName(QStringLiteral("closeTicketButton"));
  close_->setFlat(true);
  close_->setCursor(Qt::PointingHandCursor);
  close_->setIcon(QIcon(menuIconPixmap(kCloseTicketIcon, false, QColor(0xd9, 0x3f, 0x3f), 16)));
  connect(close_, &QPushButton::clicked, this,
          [this] { [[maybe_unused]] auto running = closeTicket(); });
  header_->addWidget(close_, 0, Qt::AlignRight);
  header_->addStretch(1);
  headerRow->addLayout(header_, 1);

  // The conversation.
  messages_->setContentsMargins(16, 12, 16, 12);
  messages_->setSpacing(5);
  QScrollArea* scroll = cardScrollArea(messages_, "messageList");
  scroll->setObjectName(QStringLiteral("conversation"));

  // The reply row.
  replyRow_ = new QWidget(this);
  replyRow_->setObjectName(QStringLiteral("replyRow"));
  replyRow_->setAttribute(Qt::WA_StyledBackground);
  auto* replyLayout = new QHBoxLayout(replyRow_);
  replyLayout->setContentsMargins(16, 8, 16, 8);
  reply_ = new CountedTextEdit(kReplyMax, 2, 5, replyRow_);
  // Only turns sending on. Emptying the field does not turn it off, and the empty text set after
  // an accepted reply is ignored here, so sendReply() has to do that itself.
  connect(reply_, &CountedTextEdit::textChanged, this, [this](const QString& text) {
    if (!sendEnabled_ && !text.isEmpty()) setSendEnabled(true);
  });
  replyLayout->addWidget(reply_, 1);
  send_ = new QPushButton(replyRow_);
  send_->setObjectName(QStringLiteral("sendButton"));
  send_->setIcon(QIcon(menuIconPixmap(kSendReplyIcon, false, Qt::white, 20)));
  send_->setFixedSize(44, 44);
  send_->setEnabled(false);
  connect(send_, &QPushButton::clicked, this,
          [this] { [[maybe_unused]] auto running = sendReply(); });
  replyLayout->addWidget(send_, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header);
  column->addWidget(scroll, 1);
  column->addWidget(replyRow_);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#ticketDetailPage, #messageList { background: #f2f4f7; }"
                     "#ticketHeader, #replyRow { background: white; }"
                     "#ticketHeader { border-bottom: 1px solid #e3e7ec; }"
                     "#replyRow { border-top: 1px solid #e3e7ec; }"
                     "#ticketTime, #ticketNumber, #messageTime, #lengthCounter { color: #8a94a1; }"
                     "#closeTicketButton { color: #d93f3f; }"
                     "#sendButton { background: #3d7bf2; border: none; border-radius: 22px; }"
                     "#sendButton:disabled { background: #b9c9ea; }"));
  // These two calls have to stay last. rebuild() uses the widgets and layouts made above, and
  // loadDetail() runs up to its wait while still inside the constructor.
  rebuild();
  [[maybe_unused]] auto opening = loadDetail();
}

// Gives the bubbles in the order shown. rebuild() puts new ones in their place, so a list taken
// before a request should not be used after it.
QList<TicketMessageBubble*> TicketDetailPage::bubbles() const {
  return cardsOf<TicketMessageBubble>(messages_);
}

// Redraws what depends on ticket_ and has to be called after each change to it. A closed ticket
// loses both the close button and the reply row, so neither request can be started by a click any
// more.
void TicketDetailPage::rebuild() {
  const AppLocalizations& t = context_.texts;
  status_->setText(t.qtext(kTicketStatusLabel) + QStringLiteral(": ") +
                   QString::fromStdString(ticket_.status));
  const bool closed = isClosedTicket(ticket_.status);
  close_->setVisible(!closed);
  replyRow_->setVisible(!closed);
  clearLayout(messages_);
  for (const TicketMessage& message : ticket_.form_date)
    messages_->addWidget(new TicketMessageBubble(message));
  // Takes up the spare height so that a few messages stay at the top. It is added on every run,
  // after the last bubble, because the layout was cleared just before.
  messages_->addStretch(1);
}

// sendEnabled_ records whether sending is allowed, while the button also depends on whether a
// reply is under way. Passing true during a reply sets the flag but leaves the button off.
void TicketDetailPage::setSendEnabled(bool enabled) {
  sendEnabled_ = enabled;
  send_->setEnabled(enabled && !replying_);
}

// Fetches the status and the messages when the page opens. A refusal shows the text for its code
// and leaves the page as it was; no answer at all does the same without a message from here.
QCoro::Task<void> TicketDetailPage::loadDetail() {
  QPointer<TicketDetailPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const QString progress = QStringLiteral("loading");
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto call = apiTicketInfo(user ? user->uid : 0, ticket_.w_id);
  const auto answer = co_await std::move(call);
  // Done before the check of the page, as the loading message has to go in either case. The
  // overlay is held in a local for the same reason.
  if (overlay != nullptr) overlay->closeLoading(progress);
  if (!self) co_return;
  if (answer && answer->code != 0) {
    if (overlay != nullptr) overlay->showError(errorCodeText(answer->code));
  } else if (answer && answer->data) {
    // Title, date and number stay as the list had them.
    ticket_.status = answer->data->status;
    ticket_.form_date = answer->data->form_date;
    rebuild();
  }
  emit requestEnded();
}

// Reads only the messages again, for the refresh button and after a reply; the status is not
// touched. Unlike loadDetail() it shows one and the same text for no answer, an error code and
// missing data.
QCoro::Task<void> TicketDetailPage::reloadMessages() {
  QPointer<TicketDetailPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  // Kept in a local so that showLoading() and closeLoading() get the same text even if the
  // language changes during the wait.
  const QString progress = t.qtext(texts::kLoading);
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto call = apiTicketMessages(user ? user->uid : 0, ticket_.w_id);
  const auto answer = co_await std::move(call);
  if (overlay != nullptr) overlay->closeLoading(progress);
  if (!self) co_return;
  if (!answer || answer->code != 0 || !answer->data) {
    if (overlay != nullptr) overlay->showError(t.qtext(texts::kInnerError));
  } else if (!answer->data->empty()) {
    // An empty answer keeps the conversation shown.
    ticket_.form_date = *answer->data;
    rebuild();
  }
  emit requestEnded();
}

// Sends the reply and, if it is accepted, waits until the conversation has been read again before
// releasing the row. replying_ spans both waits, so a second call in that time returns at once.
QCoro::Task<void> TicketDetailPage::sendReply() {
  if (!sendEnabled_ || replying_) co_return;
  QPointer<TicketDetailPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  // One reply at a time, and its text stays as sent until the backend has
  // answered.
  replying_ = true;
  // Only the button is switched off. sendEnabled_ keeps its value, and the end of the method uses
  // it to bring the button back after a refusal.
  send_->setEnabled(false);
  // Text typed during the wait would not be part of the reply sent, yet would be cleared with it
  // once the reply is accepted.
  reply_->edit()->setReadOnly(true);
  const auto& user = context.session.user();
  auto call = apiReplyTicket(user ? user->uid : 0, ticket_.w_id, reply_->text().toStdString());
  const auto answer = co_await std::move(call);
  if (!self) co_return;
  const bool accepted = answer && answer->code == 0;
  if (!answer) {
    if (overlay != nullptr) overlay->showToast(t.qtext(texts::kInnerError));
  } else if (answer->code != 0) {
    if (overlay != nullptr) overlay->showError(errorCodeText(answer->code));
  } else {
    // Shown at once, before the backend's messages are read again.
    ticket_.status = "Waiting";
    // The status set above also stays after the reload, because reloadMessages() changes only the
    // messages.
    rebuild();
    // The reload emits requestEnded itself, so an accepted reply signals it twice. If the reload
    // fails its error is shown, but the reply still counts as accepted.
    auto reload = reloadMessages();
    co_await std::move(reload);
    // The page can also go during this second wait, so it is checked again before the members
    // below are used.
    if (!self) co_return;
  }
  // Has to be reset before setSendEnabled() below, which would otherwise keep the button off.
  replying_ = false;
  reply_->edit()->setReadOnly(false);
  // Only a reply the backend took is cleared: a refused one stays to be sent
  // again.
  if (accepted) reply_->setText({});
  // After a refusal sendEnabled_ is still true, so the button comes back for another try. After an
  // accepted reply both go to false until new text is typed.
  setSendEnabled(accepted ? false : sendEnabled_);
  emit requestEnded();
}

// Changes the page only once the backend has agreed. With an error code or no answer a message is
// shown, and the status, the close button and the reply row stay as they are.
QCoro::Task<void> TicketDetailPage::closeTicket() {
  QPointer<TicketDetailPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const auto& user = context.session.user();
  auto call = apiCloseTicket(user ? user->uid : 0, ticket_.w_id);
  const auto answer = co_await std::move(call);
  if (!self) co_return;
  if (!answer) {
    if (overlay != nullptr) overlay->showToast(context.texts.qtext(texts::kInnerError));
  } else if (answer->code != 0) {
    if (overlay != nullptr) overlay->showError(errorCodeText(answer->code));
  } else {
    ticket_.status = std::string(kClosedStatus);
    rebuild();
    // Both signals go out before the page is left: pop() may delete this object, so nothing of it
    // is used afterwards and the method returns right there.
    emit returned(QString::fromUtf8(kClosedStatus.data(), kClosedStatus.size()));
    emit requestEnded();
    // Goes back only if the navigator's current page is the one that holds this widget. The user
    // may have moved on during the wait, and pop() would then hit another page. isAncestorOf() is
    // false for the widget itself, so the test relies on the frame put around it below.
    if (context.navigator != nullptr && context.navigator->currentPage() != nullptr &&
        context.navigator->currentPage()->isAncestorOf(this))
      context.navigator->pop();
    co_return;
  }
  emit requestEnded();
}

// The refresh button's connection has the page as its receiver and so ends with it. A click reads
// the messages again but not the status.
QWidget* buildTicketDetailPage(PageContext& context, const TicketRecord& ticket) {
  auto* page = new TicketDetailPage(context, ticket);
  auto* refresh =
      frameActionButton(context.texts.qtext(texts::kRefresh), kRefreshIcon, "refreshButton");
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->reloadMessages(); });
  // The ticket list's menu entry stays highlighted.
  return new DesktopFrame(context, page,
                          new FrameTopBar(context.texts, frameBackButton(context), {refresh}),
                          std::string("/work_order_list"));
}

}  // namespace tarnix::ui
