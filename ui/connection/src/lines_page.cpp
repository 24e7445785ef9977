/*
 * Shows the special lines and the grouped shared nodes as cards, and fetches the node list when
 * the page first appears with nothing to show. LinesStore and SettingsStore are the source of
 * truth: their change signals make rebuild discard the cards and create them anew, while a delay
 * signal rewrites a single label. For that, the page keeps maps from line tag to stats label and
 * bandwidth, which are valid for the current set of cards. Fetching runs in coroutines that write
 * into the store, so a result reaches the screen through the same signals. Taps go to the gate
 * functions, which decide whether the line opens.
 */
#include "ui/connection/lines_page.hpp"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/api/endpoints.hpp"
#include "ui/api/host_failover.hpp"
#include "ui/connection/connect_flow.hpp"
#include "ui/connection/line_display.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/line_widgets.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/location.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr int kNodeListTries = 3;
constexpr std::size_t kMaxChips = 3;

constexpr Tr kDaysLeftBefore{"The line still has ", "线路还有"};
constexpr Tr kDaysLeftAfter{" days to expire", "天到期"};
constexpr Tr kUnderMaintenance{"under maintenance", "线路检修中"};
constexpr Tr kPromoText{
    "\t\tWe will set up an exclusive line for you, providing a fixed IP address for your use "
    "only.This line can solve various account problems caused by IP pollution. Please refer to "
    "the detailed introduction for more information",
    ".专属线路,独立的ip\n.Ip地址固定不变，可避免ip污染导致的各种账号问题\n.不限制流量,"
    "只有带宽限制\n."
    "详细介绍请查看"};
constexpr Tr kPromoLink{"<Static & Exclusive>", "<定制专线>"};
constexpr Tr kBuy{"buy", "购买"};
constexpr Tr kLineIssueTopic{"Line issue", "节点问题"};

// An absent entry is returned as nullopt, so that a tag without a measurement stays distinct from
// a stored delay of 0.
std::optional<std::int64_t> delayOf(const LinesStore& lines, const std::string& tag) {
  const auto found = lines.delays.find(tag);
  if (found == lines.delays.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void openLineIssueHelp(PageContext& context) {
  if (context.navigator == nullptr) return;
  // The topic is sent in the language in use, so its value differs between an English and a
  // Chinese interface.
  context.navigator->push(buildLocation(
      "/common_issue_page", {{"topic", std::string(context.texts.text(kLineIssueTopic))}}));
}

// Tells the caller whether the store was updated. A missing answer, a non-zero code or an answer
// without data gives false and leaves the present list as it was. The store is held by reference
// across the wait and must outlive the coroutine.
QCoro::Task<bool> refreshNodeList(LinesStore& lines, std::int64_t uid) {
  logDebug(fmt::format("refresh the node list of {}", uid));
  // The request is wrapped in a callable, with uid copied into it, so that the failover helper can
  // issue it afresh for another try.
  const auto call = [uid] { return apiNodeList(uid); };
  auto failover = withHostFailover(call, kNodeListTries);
  const auto answer = co_await std::move(failover);
  if (!answer || answer->code != 0 || !answer->data) co_return false;
  lines.applyNodeList(*answer->data);
  co_return true;
}

// Makes one request without failover and reports nothing: after a failure the store simply keeps
// its old list.
QCoro::Task<void> reloadNodeList(LinesStore& lines, std::int64_t uid) {
  auto request = apiNodeList(uid);
  const auto answer = co_await std::move(request);
  if (answer && answer->code == 0 && answer->data) lines.applyNodeList(*answer->data);
}

// The page is a QPointer because it may be destroyed during the wait. The context is a raw pointer
// and has to outlive the coroutine.
QCoro::Task<void> refreshWithOverlay(QPointer<QWidget> page, PageContext* context) {
  const auto& user = context->session.user();
  if (!user) co_return;
  const AppLocalizations& t = context->texts;
  if (context->overlay != nullptr) {
    context->overlay->showInfo(t.qtext(kLoadingLines),
                               {.stay = Overlay::Stay::UntilClosed, .closeOnTap = true});
  }
  // The uid is copied into the call here, before the wait; the reference into the session is not
  // used after it.
  auto refresh = refreshNodeList(context->lines, user->uid);
  const bool refreshed = co_await std::move(refresh);
  // Checked anew since the wait may have outlasted the page: a null QPointer ends the coroutine
  // before the context is touched again.
  if (!page || !page->isVisible() || context->overlay == nullptr) co_return;
  // The loading notice has no end time of its own, so it is closed before a possible error takes
  // its place.
  context->overlay->close();
  if (!refreshed) {
    context->overlay->showError(t.qtext(texts::kNetworkError), {.closeOnTap = true, .mask = true});
  }
}

// The settings signal is connected to rebuild as well, because the promo card depends on a site
// setting. The last call fills the page from whatever the stores already hold.
LinesPage::LinesPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context), list_(new QWidget) {
  setObjectName(QStringLiteral("linesPage"));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_->setObjectName(QStringLiteral("linesList"));
  cards_ = new QVBoxLayout(list_);
  cards_->setContentsMargins(16, 12, 16, 16);
  cards_->setSpacing(14);
  scroll->setWidget(list_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(scroll);
  setStyleSheet(
      QStringLiteral("#linesList { background: #f2f4f7; }"
                     "QWidget[card=\"true\"] { background: white; border-radius: 10px; }"));

  connect(&context.lines, &LinesStore::changed, this, &LinesPage::rebuild);
  connect(&context.lines, &LinesStore::delayChanged, this, &LinesPage::updateDelay);
  connect(&context.settings, &SettingsStore::changed, this, &LinesPage::rebuild);
  rebuild();
}

QList<QWidget*> LinesPage::cards() const {
  QList<QWidget*> found;
  for (int i = 0; i < cards_->count(); ++i) {
    // The trailing stretch is a layout item without a widget, so it is left out.
    if (QWidget* card = cards_->itemAt(i)->widget()) found.push_back(card);
  }
  return found;
}

// The first show alone can start a fetch, and just when shared nodes and special lines are both
// missing. The flag is set before that test, so a page first shown with lines does not fetch on a
// later show even if they have gone by then.
void LinesPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (firstShowDone_) return;
  firstShowDone_ = true;
  const LinesStore& lines = context_.lines;
  if (lines.sharedNodeCount() != 0 || !lines.specialLines.empty()) return;
  // After the set-up has finished.
  QTimer::singleShot(0, this, [this] {
    // The timer is tied to the page and does not fire once the page is gone. The task object ends
    // with this lambda, but a QCoro task that has started runs on without it.
    [[maybe_unused]] auto running = refreshWithOverlay(QPointer<QWidget>(this), &context_);
  });
}

void LinesPage::rebuild() {
  ++builds_;
  // The maps are emptied along with the cards, so that a delay signal cannot reach a label that is
  // about to be deleted.
  stats_.clear();
  bandwidths_.clear();
  while (QLayoutItem* item = cards_->takeAt(0)) {
    // takeAt hands over the layout item but not its widget, so each is released separately.
    // Deferring the widget's deletion keeps a card valid while one of its own handlers may still
    // be running.
    if (QWidget* card = item->widget()) card->deleteLater();
    delete item;
  }
  const LinesStore& lines = context_.lines;
  if (!lines.specialLines.empty()) cards_->addWidget(specialLinesCard());
  for (const NodeGroup& group : lines.groups)
    cards_->addWidget(nodeGroupCard(group));
  // The promo card stands in for the special lines card, so the two are not shown together.
  if (lines.specialLines.empty() && context_.settings.site.control.special_node_null_notice) {
    cards_->addWidget(promoCard());
  }
  cards_->addStretch(1);
}

// Changes one label in place, which spares a full rebuild for each measured delay. A tag without a
// label on the page is ignored.
void LinesPage::updateDelay(const QString& tag) {
  QLabel* stats = stats_.value(tag);
  if (stats == nullptr) return;
  stats->setText(lineStatsHtml(context_.texts, bandwidths_.value(tag),
                               delayOf(context_.lines, tag.toStdString())));
}

// Registers the label under its tag for updateDelay. The bandwidth is stored too, because the text
// is rendered as a whole and the delay signal carries just the tag. Were a tag to occur twice, the
// later label would replace the earlier one in the map.
QLabel* LinesPage::statsLabel(const std::string& tag, std::int64_t bandwidth, QWidget* parent) {
  auto* stats = new QLabel(parent);
  stats->setTextFormat(Qt::RichText);
  stats->setText(lineStatsHtml(context_.texts, bandwidth, delayOf(context_.lines, tag)));
  const QString key = QString::fromStdString(tag);
  stats_.insert(key, stats);
  bandwidths_.insert(key, bandwidth);
  return stats;
}

QWidget* LinesPage::specialLinesCard() {
  const AppLocalizations& t = context_.texts;
  auto* card = new LineCard(QStringLiteral("specialLinesCard"), t.qtext(kSpecialLinesHeader));
  for (const SpecialLine& line : context_.lines.specialLines) {
    auto* row = new LineRow(line.country, card);
    // The package name stands in when the node has no name of its own.
    const std::string& name = line.node_name.empty() ? line.package_name : line.node_name;
    auto* title = new QHBoxLayout;
    title->setSpacing(4);
    auto* nameLabel = plainLabel(QString::fromStdString(name), row);
    nameLabel->setWordWrap(true);
    title->addWidget(nameLabel);
    title->addWidget(
        plainLabel(QStringLiteral("[ %1 ] ").arg(QString::fromStdString(line.addr)), row));
    title->addStretch(1);
    row->details()->addLayout(title);
    row->details()->addWidget(statsLabel(specialLineTag(line.id), line.bandwidth, row));
    auto* days = new QLabel(row);
    days->setTextFormat(Qt::RichText);
    // The number sits in a coloured span, so the label is rich text and the words around it are
    // escaped. With remain 12 the English line reads "The line still has 12 days to expire".
    days->setText(t.qtext(kDaysLeftBefore).toHtmlEscaped() +
                  QStringLiteral("<span style=\"color:%1\">%2</span>")
                      .arg(remainDaysColour(line.remain).name())
                      .arg(line.remain) +
                  t.qtext(kDaysLeftAfter).toHtmlEscaped());
    row->details()->addWidget(days);
    // The same status that makes specialLineGate answer LineUnderRepair, so the row announces what
    // a tap will meet unless the line has also expired.
    if (line.status == 0) {
      auto* repair = plainLabel(t.qtext(kUnderMaintenance), row);
      repair->setStyleSheet(QStringLiteral("color: rgb(244, 67, 54);"));
      row->details()->addWidget(repair);
    }
    // The handler owns a copy, since the store's list can be replaced while the row still exists.
    const SpecialLine tapped = line;
    row->setOnTap([this, tapped] { openSpecialLine(this, context_, tapped); });
    card->addRow(row);
  }
  return card;
}

QWidget* LinesPage::nodeGroupCard(const NodeGroup& group) {
  // Created without a parent; the LineCard constructor adopts it as the trailing widget.
  auto* probe = new QToolButton;
  probe->setObjectName(QStringLiteral("probeButton"));
  probe->setText(QStringLiteral("\u21BB"));
  probe->setAutoRaise(true);
  auto* card =
      new LineCard(QStringLiteral("nodeGroupCard"), QString::fromStdString(group.nodetype), probe);
  // Copied for the same reason as the tapped line: a click may come after the store's groups have
  // changed. The card is the connection's context, so the handler goes with it.
  const NodeGroup probed = group;
  connect(probe, &QToolButton::clicked, card,
          [this, probed] { pingNodeGroup(context_.bridge, probed); });
  for (const SharedNode& node : group.nodes) {
    auto* row = new LineRow(node.country, card);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    auto* nameLabel = plainLabel(QString::fromStdString(node.node_name), row);
    nameLabel->setWordWrap(true);
    title->addWidget(nameLabel);
    // Features beyond the first three are dropped: a node with five shows the chips at index 0, 1
    // and 2.
    for (std::size_t i = 0; i < node.feature.size() && i < kMaxChips; ++i) {
      title->addWidget(new FeatureChip(node.feature[i], row));
    }
    title->addStretch(1);
    row->details()->addLayout(title);
    row->details()->addWidget(statsLabel(sharedNodeTag(node.id), node.bandwidth, row));
    const SharedNode tapped = node;
    row->setOnTap([this, tapped] {
      logDebug(fmt::format("action connect line :{}", tapped.id));
      openSharedLine(this, context_, tapped);
    });
    card->addRow(row);
  }
  return card;
}

QWidget* LinesPage::promoCard() {
  const AppLocalizations& t = context_.texts;
  auto* card = new LineCard(QStringLiteral("promoCard"), t.qtext(kSpecialLinesHeader));
  auto* body = new QWidget(card);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 4, 16, 12);
  auto* text = new QLabel(body);
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  // Escaping has to come first; done after the replacements, it would turn the inserted breaks and
  // spaces into visible text. The English text starts with two tabs, which become eight
  // non-breaking spaces.
  QString html = t.qtext(kPromoText).toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  html.replace(QLatin1Char('\t'), QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;"));
  text->setText(html +
                QStringLiteral("<a href=\"help\">%1</a>").arg(t.qtext(kPromoLink).toHtmlEscaped()));
  // The href is a mere marker, not an address. With external opening off, QLabel emits
  // linkActivated and the handler below takes over.
  text->setOpenExternalLinks(false);
  connect(text, &QLabel::linkActivated, card, [this] { openLineIssueHelp(context_); });
  auto* buy = new QPushButton(t.qtext(kBuy), body);
  buy->setObjectName(QStringLiteral("promoBuyButton"));
  connect(buy, &QPushButton::clicked, card, [this] { openLineIssueHelp(context_); });
  column->addWidget(text);
  column->addWidget(buy, 0, Qt::AlignRight);
  card->addRow(body);
  return card;
}

}  // namespace tarnix::ui
