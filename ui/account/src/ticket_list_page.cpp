/*
 * Shows the signed-in user's tickets as a column of tappable cards. A load, started by the
 * constructor or by the refresh button, fetches the records, replaces tickets_ and has the cards
 * rebuilt from it. A tap pushes the detail page with that card's record and listens for the status
 * it hands back, which is written into tickets_ and redrawn. Both loads are coroutines that may
 * outlive the page, so they hold a guarded pointer to it and test that before touching members.
 */
#include "ui/account/ticket_list_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/account/card_column.hpp"
#include "ui/account/clamped_label.hpp"
#include "ui/account/ticket_detail_page.hpp"
#include "ui/account/ticket_format.hpp"
#include "ui/api/endpoints.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNewOrder{"New Order", "新建工单"};
constexpr Tr kNoTicketRecord{"No Record", "无记录"};
constexpr char32_t kNewOrderIcon = 0xE145;  // Material "add"

// A tappable card whose height follows its wrapped lines: a push button
// otherwise takes its size from its own text and ignores its layout.
class TicketCard : public QPushButton {
 public:
  TicketCard() {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // The size functions use layout() without a null test, so a card needs its layout before
  // anything asks for its size. rebuild() creates the row layout right after the card and long
  // before adding it to the list.
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
};

}  // namespace

TicketListPage::TicketListPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context), list_(new QVBoxLayout) {
  setObjectName(QStringLiteral("ticketListPage"));
  list_->setContentsMargins(16, 12, 16, 16);
  list_->setSpacing(10);
  list_->addStretch(1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(cardScrollArea(list_, "ticketList"));
  // A plain QWidget subclass does not paint a style sheet background unless this attribute is set.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#ticketListPage, #ticketList { background: #f2f4f7; }"
      "#ticketCard { background: white; border: 1px solid #e3e7ec; border-radius: 12px;"
      " text-align: left; }"
      "#ticketCard:hover { border-color: #3d7bf2; }"
      "#ticketTime, #ticketNumber { color: #8a94a1; }"
      "#ticketChevron { color: #9aa3ad; }"));
  // The first load starts with the page. Dropping the task does not cancel the coroutine, which
  // goes on by itself once the answer arrives.
  [[maybe_unused]] auto opening = openLoad();
}

QList<QPushButton*> TicketListPage::cards() const {
  return cardsOf<QPushButton>(list_);
}

void TicketListPage::rebuild() {
  // The old cards go first, so nothing may keep a pointer to a card across a rebuild.
  clearLayout(list_);
  const AppLocalizations& t = context_.texts;
  const auto line = [&](const Tr& name, const std::string& value) {
    return t.qtext(name) + QStringLiteral(": ") + QString::fromStdString(value);
  };
  for (const TicketRecord& ticket : tickets_) {
    auto* card = new TicketCard;
    card->setObjectName(QStringLiteral("ticketCard"));
    // The type is spelled out because std::int64_t can be long on some platforms, which is a
    // different type from qlonglong.
    card->setProperty("id", QVariant::fromValue<qlonglong>(ticket.id));
    card->setCursor(Qt::PointingHandCursor);
    card->setFlat(true);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(10);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(6);
    auto* head = new QHBoxLayout;
    auto* time =
        new ClampedLabel(line(kTicketTimeLabel, formatTicketTime(ticket.created_at)), 2, card);
    time->setObjectName(QStringLiteral("ticketTime"));
    auto* number = new QLabel(line(kTicketNumberLabel, std::to_string(ticket.id)), card);
    number->setObjectName(QStringLiteral("ticketNumber"));
    number->setTextFormat(Qt::PlainText);
    time->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    head->addWidget(time, 1);
    head->addWidget(number, 0, Qt::AlignRight | Qt::AlignTop);
    rows->addLayout(head);
    // The rows hold references into the ticket and the label constants, which is enough because
    // the array lives for one pass of the loop.
    const struct {
      const Tr& name;
      const std::string& value;
      const char* object;
    } texts[] = {{kTicketIssueLabel, ticket.title, "ticketTitle"},
                 {kTicketDescribeLabel, ticket.form_data, "ticketDescription"},
                 {kTicketStatusLabel, ticket.status, "ticketStatus"}};
    for (const auto& text : texts) {
      auto* label = new ClampedLabel(line(text.name, text.value), 2, card);
      label->setObjectName(QString::fromLatin1(text.object));
      rows->addWidget(label);
    }
    row->addLayout(rows, 1);
    auto* chevron = new QLabel(QStringLiteral("\u203A"), card);
    chevron->setObjectName(QStringLiteral("ticketChevron"));
    QFont large = chevron->font();
    large.setPointSizeF(large.pointSizeF() * 1.8);
    chevron->setFont(large);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    // Mouse input over a label goes to the card below, so the whole area acts as one button. This
    // has to follow the creation of the last label, since it reaches just the children that exist
    // by now.
    for (QLabel* label : card->findChildren<QLabel*>())
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The click handler owns a copy, because a later load replaces tickets_ and would leave a
    // reference dangling.
    const TicketRecord record = ticket;
    connect(card, &QPushButton::clicked, this, [this, record] { open(record); });
    list_->addWidget(card);
  }
  // The stretch takes the spare height, so a short list stays at the top with its cards at their
  // own height.
  list_->addStretch(1);
}

void TicketListPage::open(const TicketRecord& ticket) {
  Navigator* navigator = context_.navigator;
  if (navigator == nullptr) return;
  navigator->push(ticketDetailLocation(ticket));
  QWidget* top = navigator->currentPage();
  // The detail page is looked up as a descendant because a page can sit inside a frame, as
  // buildTicketListPage() arranges for this one.
  auto* detail = top != nullptr ? top->findChild<TicketDetailPage*>() : nullptr;
  if (detail == nullptr) return;
  const std::int64_t id = ticket.id;
  // The handler keeps the id and not a position, as the list may have been reloaded by the time
  // the status comes back. With this page as the receiver, the connection ends when either page is
  // destroyed.
  connect(detail, &TicketDetailPage::returned, this,
          [this, id](const QString& status) { applyReturnedStatus(id, status.toStdString()); });
}

void TicketListPage::applyReturnedStatus(std::int64_t id, const std::string& status) {
  // The namespace is needed because the member of the same name hides the free function. Cards are
  // rebuilt just when a status really changed.
  if (tarnix::ui::applyReturnedStatus(tickets_, id, status)) rebuild();
}

QCoro::Task<void> TicketListPage::openLoad() {
  QPointer<TicketListPage> self = this;
  // Taken out of the member before the wait, so that the code after it does not have to go through
  // a page that may be gone.
  PageContext& context = context_;
  const auto& user = context.session.user();
  // Without a signed-in user the request is still made, with uid 0.
  auto call = apiTicketList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  if (!self) co_return;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  if (!answer) {
    if (overlay != nullptr) overlay->showToast(t.qtext(texts::kLoadingFailed));
  } else if (answer->code != 0 || !answer->data) {
    if (overlay != nullptr)
      overlay->showError(resultCodeText(answer->code, answer->msg.value_or("")),
                         {.stay = OverlayStay::UntilClosed, .closeOnTap = true});
  } else if (answer->data->empty()) {
    // An empty answer is told by a toast and leaves tickets_ and the cards alone, unlike in
    // refresh().
    if (overlay != nullptr) overlay->showToast(t.qtext(kNoTicketRecord));
  } else {
    tickets_ = *answer->data;
    rebuild();
  }
  // Reached after success and failure alike, but not when the page was destroyed during the
  // request.
  emit loadEnded();
}

QCoro::Task<void> TicketListPage::refresh() {
  QPointer<TicketListPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  // The text is kept because it also names the message to close after the wait.
  const QString progress = t.qtext(texts::kLoading);
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto call = apiTicketList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  // Only the loading message is closed: an error shown meanwhile stays its
  // time.
  if (overlay != nullptr) overlay->closeLoading(progress);
  // This test comes after closeLoading(), so the loading message goes away even if the page was
  // destroyed meanwhile.
  if (!self) co_return;
  if (!answer) {
    if (overlay != nullptr) overlay->showToast(t.qtext(texts::kLoadingFailed));
  } else if (answer->code != 0 || !answer->data) {
    if (overlay != nullptr) overlay->showError(errorCodeText(answer->code));
  } else {
    // An empty list is taken over as well: it clears the cards and shows no toast.
    tickets_ = *answer->data;
    rebuild();
  }
  emit loadEnded();
}

QWidget* buildTicketListPage(PageContext& context, const RouteParams&) {
  auto* page = new TicketListPage(context);
  const AppLocalizations& t = context.texts;
  auto* refresh = frameActionButton(t.qtext(texts::kRefresh), kRefreshIcon, "refreshButton");
  // With the page as context object the connection ends with it, so the handler cannot call a
  // deleted page.
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->refresh(); });
  auto* create = frameActionButton(t.qtext(kNewOrder), kNewOrderIcon, "newOrderButton");
  // The handler stores this address, so the context has to outlive the page.
  PageContext* ctx = &context;
  QObject::connect(create, &QPushButton::clicked, page, [ctx] {
    if (ctx->navigator != nullptr) ctx->navigator->push("/work_order_create");
  });
  return new DesktopFrame(context, page, new FrameTopBar(t, nullptr, {refresh, create}),
                          std::string("/work_order_list"));
}

}  // namespace tarnix::ui
