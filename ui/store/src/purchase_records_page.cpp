/*
 * Lists the user's past purchases as cards. The page first draws its empty state, then load()
 * fetches the records and calls rebuild() if there are some. Progress and errors appear on the
 * shared overlay, which can outlast the page, so load() clears its own progress text before it
 * checks whether the page still exists.
 */
#include "ui/store/purchase_records_page.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include "ui/api/endpoints.hpp"
#include "ui/api/records/date_time.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/card_list.hpp"
#include "ui/store/store_formats.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNoRecord{"No Record", "无记录"};
constexpr Tr kBuy{"buy", "购买"};
constexpr Tr kPrice{"Price", "金额"};
constexpr Tr kOrderNumber{"Order number", "订单编号"};

}  // namespace

// Month and day get no leading zero: 5 March 2024 becomes 2024-3-5. Text that cannot be read as a
// date is returned unchanged, so the card still shows something.
QString formatShortDate(const std::string& text) {
  const auto date = localDateOf(text);
  if (!date) return QString::fromStdString(text);
  return QStringLiteral("%1-%2-%3").arg(date->year()).arg(date->month()).arg(date->day());
}

PurchaseRecordsPage::PurchaseRecordsPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("purchaseRecordsPage"));
  list_ = makeCardList(this, "recordCard");
  rebuild();
  // The task keeps running after this handle is dropped, and the constructor does not wait for it.
  [[maybe_unused]] auto opening = load();
}

QList<QStringList> PurchaseRecordsPage::cardTexts() const {
  return cardLabelTexts(list_, "recordCard");
}

// Draws from records_ alone, so that must be set before the call. The old cards are cleared first,
// as otherwise the new ones would be added below them.
void PurchaseRecordsPage::rebuild() {
  clearLayout(list_);
  const AppLocalizations& t = context_.texts;
  if (records_.empty()) {
    list_->addWidget(emptyListText(t.qtext(kNoRecord)));
    list_->addStretch(1);
    return;
  }
  for (const PurchaseRecord& record : records_) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("recordCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumHeight(60);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(14, 10, 14, 10);
    lines->setSpacing(6);
    QLabel* bought = cardLabel(
        t.qtext(kBuy) + QStringLiteral(": ") + QString::fromStdString(record.package_name),
        "recordPackage", 1.0, true);
    bought->setWordWrap(true);
    lines->addWidget(bought);
    // The amount paid, to the hundredth.
    lines->addWidget(cardLabel(
        t.qtext(kPrice) + QStringLiteral(": ") + formatMoney(record.money) + t.qtext(kDollar),
        "amount"));
    auto* row = new QHBoxLayout;
    row->addWidget(cardLabel(formatShortDate(record.created_at), "muted"));
    row->addStretch(1);
    // The number shown is the uid directly followed by the record id: uid 12 and id 345 read as
    // 12345.
    row->addWidget(cardLabel(t.qtext(kOrderNumber) + QStringLiteral(": ") +
                                 QString::number(record.uid) + QString::number(record.id),
                             "muted"));
    lines->addLayout(row);
    list_->addWidget(card);
  }
  list_->addStretch(1);
}

QCoro::Task<void> PurchaseRecordsPage::load() {
  QPointer<PurchaseRecordsPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const QString progress = QStringLiteral("loading");
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto call = apiPurchaseList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  // Closes the overlay just when it still shows this loading text, so a message that replaced it
  // during the wait stays up.
  if (overlay != nullptr && overlay->kind() == Overlay::Kind::Loading &&
      overlay->text() == progress)
    overlay->close();
  if (!self) co_return;
  const OverlayMessage tapToClose{.closeOnTap = true};
  if (!answer) {
    if (overlay != nullptr) overlay->showError(context.texts.qtext(texts::kInnerError), tapToClose);
  } else if (answer->code != 0 || !answer->data) {
    if (overlay != nullptr)
      overlay->showError(QStringLiteral("Error Code :%1").arg(answer->code), tapToClose);
  } else if (!answer->data->empty()) {
    // An empty answer does not get here: the cards already on the page stay, or the "No Record"
    // text does.
    records_ = *answer->data;
    rebuild();
  }
  emit loadEnded();
}

QWidget* buildPurchaseRecordsPage(PageContext& context, const RouteParams&) {
  auto* page = new PurchaseRecordsPage(context);
  QPushButton* refresh = frameRefreshButton(context.texts);
  // The receiver is the page, so the button stops calling load() once the page is destroyed.
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->load(); });
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, nullptr, {refresh}),
                          std::string("/profit_record_page"));
}

}  // namespace tarnix::ui
