/*
 * Loads announcements into a shared store and shows them as numbered cards that open and close on
 * a click. The page redraws from the store on its changed signal, while the answer that
 * loadAnnouncements returns serves openLoad and refresh for choosing a message. Both of these
 * coroutines can outlast the page, so they hold a QPointer to it and check that after the wait.
 */
#include "ui/account/announcements_page.hpp"

#include <fmt/format.h>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include "ui/account/card_column.hpp"
#include "ui/api/endpoints.hpp"
#include "ui/api/records/date_time.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNoAnnouncements{"No Announcements", "暂无公告"};
constexpr char32_t kAnnouncementIcon = 0xEF27;

QString plain(const std::string& text) {
  return QString::fromStdString(text);
}

QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  // Announcement text comes from the server; as plain text, any markup in it is shown literally.
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  // Lets a click on the label reach the card button under it, which would otherwise miss clicks on
  // its own text.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

// The store changes only on code 0 with data, so a failed load leaves the earlier announcements in
// place. The whole answer is returned either way, which lets the caller tell a failed request from
// a refusal.
QCoro::Task<ApiOutcome<std::vector<AnnouncementRecord>>> loadAnnouncements(AnnouncementStore& store,
                                                                           std::int64_t uid) {
  auto call = apiAnnouncements(uid);
  auto answer = co_await std::move(call);
  if (answer && answer->code == 0 && answer->data) {
    store.announcements = *answer->data;
    store.notify();
  }
  co_return answer;
}

// Text that localDateOf cannot read is returned unchanged. Otherwise the parts are padded with
// zeros: year 2024, month 3, day 7 gives 2024-03-07.
std::string formatAnnouncementDate(const std::string& text) {
  const auto date = localDateOf(text);
  if (!date) return text;
  return fmt::format("{:04}-{:02}-{:02}", date->year(), date->month(), date->day());
}

AnnouncementsPage::AnnouncementsPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context), list_(new QVBoxLayout) {
  setObjectName(QStringLiteral("announcementsPage"));
  list_->setContentsMargins(16, 12, 16, 16);
  list_->setSpacing(10);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(cardScrollArea(list_, "announcementList"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#announcementsPage, #announcementList { background: #f2f4f7; }"
      "#announcementCard { background: white; border: 1px solid #e3e7ec; border-radius: 12px;"
      " text-align: left; }"
      "#announcementNumber { background: #3d7bf2; color: white; font-weight: bold;"
      " border-radius: 11px; }"
      "#announcementDate, #emptyText { color: #8a94a1; }"
      "#announcementDivider { background: #e3e7ec; }"));
  // Connected before the load starts, so that new data in the store redraws the page.
  connect(&context.announcements, &AnnouncementStore::changed, this, &AnnouncementsPage::rebuild);
  // Announcements already in the store are shown at once, while the new request is still running.
  rebuild();
  // The page does not wait for the task; the coroutine goes on after this object is dropped, and
  // loadEnded tells when it is done.
  [[maybe_unused]] auto opening = openLoad();
}

QList<QPushButton*> AnnouncementsPage::cards() const {
  return cardsOf<QPushButton>(list_);
}

// erase returns how many ids it removed. For id 5, the first click removes 0 and so inserts it,
// which opens the card; the second removes 1 and leaves it closed.
void AnnouncementsPage::toggle(std::int64_t id) {
  if (!expanded_.erase(id)) expanded_.insert(id);
  rebuild();
}

// Builds the whole list anew on each change. The open cards are remembered in expanded_ by
// announcement id, not by position, so they stay open when a reload adds or reorders entries.
void AnnouncementsPage::rebuild() {
  clearLayout(list_);
  // Reset on each pass, so it is non-null only while the empty list's view is shown.
  emptyView_ = nullptr;
  const AppLocalizations& t = context_.texts;
  const auto& announcements = context_.announcements.announcements;
  if (announcements.empty()) {
    emptyView_ = new QWidget;
    auto* empty = new QVBoxLayout(emptyView_);
    empty->setContentsMargins(0, 100, 0, 0);
    empty->setSpacing(12);
    auto* icon = new QLabel(emptyView_);
    icon->setPixmap(menuIconPixmap(kAnnouncementIcon, false, QColor(0x9a, 0xa3, 0xad), 56));
    icon->setAlignment(Qt::AlignCenter);
    empty->addWidget(icon);
    auto* text = plainLabel(t.qtext(kNoAnnouncements), emptyView_, "emptyText");
    text->setAlignment(Qt::AlignCenter);
    empty->addWidget(text);
    list_->addWidget(emptyView_);
    list_->addStretch(1);
    return;
  }
  // The number on a card is its place in the store's order, counted from 1, and has nothing to do
  // with the announcement's id.
  int position = 0;
  for (const AnnouncementRecord& announcement : announcements) {
    ++position;
    const bool open = expanded_.contains(announcement.id);
    auto* card = new QPushButton;
    card->setObjectName(QStringLiteral("announcementCard"));
    card->setProperty("id", QVariant::fromValue<qlonglong>(announcement.id));
    card->setProperty("expanded", open);
    card->setCursor(Qt::PointingHandCursor);
    card->setFlat(true);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    auto* number = plainLabel(QString::number(position), card, "announcementNumber");
    number->setAlignment(Qt::AlignCenter);
    number->setFixedSize(22, 22);
    auto* title = plainLabel(plain(announcement.title), card, "announcementTitle");
    title->setWordWrap(true);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    // Caps the title at two lines: a line spacing of 18 gives 2 * 18 + 2 = 38 pixels. The bold
    // font has to be set before this, since the metrics come from it.
    title->setMaximumHeight(2 * title->fontMetrics().lineSpacing() + 2);
    auto* date = plainLabel(plain(formatAnnouncementDate(announcement.created_at)), card,
                            "announcementDate");
    auto* arrow = plainLabel(QString(open ? QChar(0x25B4) : QChar(0x25BE)), card, "arrow");
    head->addWidget(number, 0, Qt::AlignVCenter);
    head->addWidget(title, 1);
    head->addWidget(date, 0, Qt::AlignVCenter);
    head->addWidget(arrow, 0, Qt::AlignVCenter);
    rows->addLayout(head);
    auto* content = plainLabel(plain(announcement.content), card, "announcementContent");
    content->setWordWrap(true);
    content->setContentsMargins(32, 0, 0, 0);  // under the title
    if (open) {
      auto* divider = new QWidget(card);
      divider->setObjectName(QStringLiteral("announcementDivider"));
      // A plain QWidget paints a style sheet background only with this attribute; without it the
      // divider would be invisible.
      divider->setAttribute(Qt::WA_StyledBackground);
      divider->setFixedHeight(1);
      rows->addWidget(divider);
      rows->addWidget(content);
    } else {
      // A preview of two lines at most, under the title.
      content->setMaximumHeight(2 * content->fontMetrics().lineSpacing() + 2);
      rows->addWidget(content);
    }
    // The click handler keeps the id alone, because the record belongs to the store's list and may
    // be replaced before the click.
    const std::int64_t id = announcement.id;
    connect(card, &QPushButton::clicked, this, [this, id] { toggle(id); });
    // The card grows with its content: a button takes its height from its
    // layout only with a minimum set from it.
    card->setMinimumHeight(rows->sizeHint().height());
    list_->addWidget(card);
  }
  // Takes up the spare height, so a few cards stay at the top instead of spreading out.
  list_->addStretch(1);
}

QCoro::Task<void> AnnouncementsPage::openLoad() {
  QPointer<AnnouncementsPage> self = this;
  PageContext& context = context_;
  const auto& user = context.session.user();
  // With no user the request is still sent, with uid 0.
  const std::int64_t uid = user ? user->uid : 0;
  auto loading = loadAnnouncements(context.announcements, uid);
  const auto answer = co_await std::move(loading);
  // If the page closed during the wait, neither a message nor loadEnded follows.
  if (!self) co_return;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  if (overlay != nullptr) {
    if (!answer) {
      overlay->showToast(t.qtext(texts::kLoadingFailed));
    } else if (answer->code != 0 || !answer->data) {
      // A refusal stays until it is closed, by a tap if the user likes, and can use the server's
      // own message; a failed request gets just a toast.
      overlay->showError(resultCodeText(answer->code, answer->msg.value_or("")),
                         {.stay = OverlayStay::UntilClosed, .closeOnTap = true});
    } else if (answer->data->empty()) {
      overlay->showToast(t.qtext(kNoAnnouncements));
    }
  }
  emit loadEnded();
}

// Unlike openLoad, this puts up a loading message and says nothing when the list comes back empty.
QCoro::Task<void> AnnouncementsPage::refresh() {
  QPointer<AnnouncementsPage> self = this;
  PageContext& context = context_;
  // The overlay and the progress text are held as locals, because the loading message must be
  // closed even when the page is gone by then.
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  const QString progress = t.qtext(texts::kLoading);
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto loading = loadAnnouncements(context.announcements, user ? user->uid : 0);
  const auto answer = co_await std::move(loading);
  // Only the loading message is closed: an error shown meanwhile stays its
  // time.
  if (overlay != nullptr) overlay->closeLoading(progress);
  if (!self) co_return;
  if (overlay != nullptr) {
    if (!answer)
      overlay->showToast(t.qtext(texts::kLoadingFailed));
    else if (answer->code != 0)
      overlay->showError(errorCodeText(answer->code));
  }
  emit loadEnded();
}

QWidget* buildAnnouncementsPage(PageContext& context, const RouteParams&) {
  auto* page = new AnnouncementsPage(context);
  QPushButton* refresh = frameRefreshButton(context.texts);
  // The page is the connection's context object, so the handler is disconnected when the page is
  // destroyed and cannot call refresh on a dead pointer.
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->refresh(); });
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, nullptr, {refresh}),
                          std::string("/announcement_list"));
}

}  // namespace tarnix::ui
