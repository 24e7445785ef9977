/*
 * Builds the shop page from the catalogue held in the shared settings and turns clicks on offers
 * into checkouts. openLoad() and refresh() fetch the catalogue and hand it to the settings; they
 * build no widgets. The page listens to the settings' changed signal, and rebuild() then throws
 * the old sections away and lays out new ones. A click goes to buy() either directly or through
 * tapTraffic() or tapSpecial(), and buy() starts the checkout with the page's order listener. The
 * loaders can outlive the page, so they hold a QPointer to it and test it after waiting.
 */
#include "ui/store/market_page.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QVBoxLayout>

#include "ui/api/endpoints.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/checkout.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNoPackages{
    "No information available, please contact customer service for assistance.",
    "无线路套餐信息，可联系客服解决"};
constexpr Tr kLinePackage{"Line Package", "线路套餐"};
// The order must follow the numeric values of VipPeriod, because vipSection() casts a period to an
// index here: value 1 picks "Quarter Purchase".
constexpr std::array<Tr, 3> kPeriodTabs{Tr{"Month Purchase", "月套餐"},
                                        Tr{"Quarter Purchase", "季套餐"},
                                        Tr{"Year Purchase", "年套餐"}};
constexpr std::array<Tr, 3> kVipNotes{
    Tr{".We recommend using seasonal packages for the best value for money!",
       ".推荐使用季套餐，最具性价比! "},
    Tr{".Our line uses a stable and low latency IEPL dedicated line network, so the price is "
       "relatively expensive!",
       ".使用稳定且低延迟的IEPL专线网络，所以价格偏贵！"},
    Tr{".We hope to keep you with stable and high-speed products, not low prices!",
       ".我们希望留住你的是稳定和高速的产品，而非低价!"}};
constexpr Tr kMonth{"month", "月"};
constexpr Tr kDay{"day", "天"};
constexpr Tr kTrafficPackage{"Traffic package", "流量套餐"};
constexpr Tr kTrafficPackets{" traffic packets", "叠加流量包"};
constexpr Tr kTrafficOverlaid{
    "Overlaid use within the line package, only used to supplement traffic",
    "流量包需在VIP线路套餐内叠加使用,仅用于补充流量"};
constexpr Tr kNotSeparately{"Do not purchase separately", "请勿单独购买"};
constexpr Tr kTrafficIntro{"<Introduction to Traffic Package>", "<流量套餐介绍>"};
constexpr Tr kSpecialNote{".Exclusive line, independent IP, please check for details",
                          ".专属线路,独立的ip,详情请查看"};
constexpr Tr kSpecialLink{"<Static & Exclusive>", "<定制专线>"};
constexpr Tr kTrafficNeedsVip{
    " The flow package is only available for supplementing data within the validity period of "
    "the VIP package and cannot be used independently! Your VIP package has expired. You can "
    "directly purchase a VIP package to continue using the service!",
    " 流量包仅限在vip套餐有效期内补充流量,不能单独使用!您的vip套餐已经过期,直接购买vip套餐即可继续"
    "使用!"};
// Width of the content alone. The card adds its two side margins of 8, so it is 128 + 16 = 144
// pixels wide.
constexpr int kTrafficCardWidth = 128;
constexpr int kTrafficSectionHeight = 240;
constexpr int kFeatureLines = 4;

// Plain text keeps markup in a package name from being interpreted. The label lets mouse events
// through, so a click on it reaches the card button below. Without a parent, the caller must put
// it in a layout, which then gives it an owner.
QLabel* marketLabel(const QString& text, const char* name, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

QLabel* sectionTitle(const QString& text) {
  QLabel* title = marketLabel(text, "sectionTitle");
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title->setFont(bold);
  return title;
}

// The colour comes from the page's style sheet, which matches the object name: "divider" is grey
// and "redDivider" is red. Another name needs its own rule there.
QWidget* divider(const char* name = "divider") {
  auto* line = new QWidget;
  line->setObjectName(QString::fromLatin1(name));
  line->setAttribute(Qt::WA_StyledBackground);
  line->setFixedHeight(1);
  return line;
}

// The first four feature texts, one a line (two lines high at most), each
// after a grey "." with its emphasised words in the primary colour.
QWidget* featureLines(const std::vector<std::string>& features, int width) {
  auto* block = new QWidget;
  block->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // Six features give four lines, two give two, and an empty list gives an empty block.
  const std::size_t shown = std::min<std::size_t>(features.size(), kFeatureLines);
  for (std::size_t i = 0; i < shown; ++i) {
    QString html = QStringLiteral("<span style='color:#8a94a1'>.</span>");
    for (const TextSpan& span : emphasisSpans(QString::fromStdString(features[i]))) {
      // The text is escaped before it goes into the span, so a "<" in a feature is shown as a
      // character while the spans around it still work as markup.
      html += span.emphasised ? QStringLiteral("<span style='color:#3d7bf2'>%1</span>")
                                    .arg(span.text.toHtmlEscaped())
                              : QStringLiteral("<span style='color:#8a94a1'>%1</span>")
                                    .arg(span.text.toHtmlEscaped());
    }
    auto* line = new QLabel(html);
    line->setObjectName(QStringLiteral("featureLine"));
    line->setTextFormat(Qt::RichText);
    line->setWordWrap(true);
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Two lines of text and 2 spare pixels: with a line spacing of 16 the limit is 34. Longer text
    // is cut off, which keeps one wordy feature from stretching the whole row of cards.
    line->setMaximumHeight(2 * line->fontMetrics().lineSpacing() + 2);
    column->addWidget(line);
  }
  // A width of 0 leaves the width to the surrounding layout, as the special cards need in their
  // stretching grid columns.
  if (width > 0) block->setFixedWidth(width);
  return block;
}

// The card is a button without text of its own; the caller gives it a layout of labels. This makes
// the whole area one click target, provided that the child widgets let the mouse through.
QPushButton* offerCard(const char* name) {
  auto* card = new QPushButton;
  card->setObjectName(QString::fromLatin1(name));
  card->setFlat(true);
  card->setCursor(Qt::PointingHandCursor);
  return card;
}

// Without the doubling, "<Static & Exclusive>" would lose its "&" and underline the next character
// instead.
QPushButton* linkButton(const QString& text, const char* name) {
  // A button reads "&" as its shortcut mark.
  auto* link = new QPushButton(QString(text).replace(u'&', QStringLiteral("&&")));
  link->setObjectName(QString::fromLatin1(name));
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  return link;
}

// The scale is relative to the label's default font: 10 points at 1.2 become 12. It expects a font
// sized in points, since pointSizeF() gives -1 for one sized in pixels.
QLabel* boldLabel(const QString& text, const char* name, double scale) {
  QLabel* label = marketLabel(text, name);
  QFont bold = label->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * scale);
  label->setFont(bold);
  return label;
}

// QPushButton works out its size hint from its own text and icon, not from a layout inside it, so
// without this minimum the labels would be squeezed. Call it after the last line has been added,
// as later ones would not be counted.
void fitCardHeight(QPushButton* card, QLayout* layout) {
  card->setMinimumHeight(layout->sizeHint().height());
}

}  // namespace

// The listener is a child of the page and goes with it. The column is created without a parent and
// gets its owner below, when the holder takes it as its layout.
MarketPage::MarketPage(PageContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      listener_(new OrderWatchListener(this, context)),
      column_(new QVBoxLayout) {
  setObjectName(QStringLiteral("marketPage"));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("marketBody"));
  holder->setLayout(column_);
  column_->setContentsMargins(16, 12, 16, 16);
  column_->setSpacing(10);
  // QScrollArea wants the layout to be in place before it takes the widget, so setLayout() comes
  // first.
  scroll->setWidget(holder);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  // A QWidget subclass without its own paintEvent() needs this attribute to paint a background
  // from a style sheet.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#marketPage, #marketBody, #vipRowBody, #trafficRowBody { background: #f2f4f7; }"
      "#vipCard, #trafficCard, #specialCard { background: white; border: 1px solid #e3e7ec;"
      " border-radius: 12px; text-align: left; }"
      "#vipCard:hover, #trafficCard:hover, #specialCard:hover { border-color: #3d7bf2; }"
      "#divider { background: #e3e7ec; }"
      "#redDivider { background: #e5484d; }"
      "#price { color: #e5484d; }"
      "#note, #centredText { color: #8a94a1; }"
      "#lineIssueLink { color: #3d7bf2; border: none; text-align: left; padding: 0; }"));
  // Connected before the first load starts, so that a catalogue stored by that load is also drawn.
  connect(&context.settings, &SettingsStore::changed, this, &MarketPage::rebuild);
  // Draws at once from what the settings hold: the offers if a catalogue is already there,
  // otherwise the loading text.
  rebuild();
  // A stored catalogue, even an empty one, stops the fetch here; the refresh button can still ask
  // for a new one. The task starts running when it is called and goes on after its handle is
  // dropped.
  if (!context.settings.marketCatalog) {
    [[maybe_unused]] auto opening = openLoad();
  }
}

// Gives an empty string while offers are shown, because rebuild() resets centred_ and sets it
// again just for the loading and no-offer texts.
QString MarketPage::centredText() const {
  return centred_ != nullptr ? centred_->text() : QString();
}

// The search goes down through all nested children, so it also finds cards inside the inner scroll
// areas.
QList<QPushButton*> MarketPage::cards(const char* objectName) const {
  return findChildren<QPushButton*>(QString::fromLatin1(objectName));
}

// Has three outcomes: no catalogue yet shows the loading text, a catalogue with three empty lists
// shows the contact hint, and anything else shows a section for each list that has entries. The
// pointers are reset right after the clearing, since they refer to widgets of the old layout and
// some outcomes do not set them again.
void MarketPage::rebuild() {
  clearLayout(column_);
  centred_ = nullptr;
  vipTabs_ = nullptr;
  vipRow_ = nullptr;
  const AppLocalizations& t = context_.texts;
  const auto& catalog = context_.settings.marketCatalog;
  const bool empty = catalog && catalog->vip_info.empty() && catalog->flow_info.empty() &&
                     catalog->special_info.empty();
  if (!catalog || empty) {
    // With a catalogue present this point is reached just when it is empty, so testing the
    // catalogue alone picks the right text.
    centred_ = marketLabel(t.qtext(catalog ? kNoPackages : texts::kLoading), "centredText");
    centred_->setAlignment(Qt::AlignCenter);
    centred_->setWordWrap(true);
    column_->addStretch(1);
    column_->addWidget(centred_);
    column_->addStretch(1);
    return;
  }
  if (!catalog->vip_info.empty()) {
    column_->addWidget(vipSection(catalog->vip_info));
    column_->addWidget(divider());
  }
  if (!catalog->flow_info.empty()) {
    column_->addWidget(trafficSection(catalog->flow_info));
    column_->addWidget(divider());
  }
  if (!catalog->special_info.empty()) column_->addWidget(specialSection(catalog->special_info));
  column_->addSpacing(50);
  column_->addStretch(1);
}

// Puts the cards of all periods in one long row. A tab does not filter the cards; it scrolls the
// row to the place where its period begins.
QWidget* MarketPage::vipSection(const std::vector<VipPackage>& packages) {
  const AppLocalizations& t = context_.texts;
  auto* section = new QWidget;
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(sectionTitle(t.qtext(kLinePackage)));
  // Both the tabs and the cards must come from this grouping, because vipTabOffset() later uses
  // the same groups to turn a tab into a scroll position.
  const VipGroups groups = groupVipPackages(packages);
  vipTabs_ = new QTabBar;
  vipTabs_->setObjectName(QStringLiteral("vipTabs"));
  vipTabs_->setExpanding(false);
  vipTabs_->setDrawBase(false);
  for (const VipPeriod period : groups.tabs)
    vipTabs_->addTab(t.qtext(kPeriodTabs[static_cast<std::size_t>(period)]));
  column->addWidget(vipTabs_);

  vipRow_ = new QScrollArea;
  vipRow_->setObjectName(QStringLiteral("vipRow"));
  vipRow_->setFrameShape(QFrame::NoFrame);
  vipRow_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  vipRow_->setWidgetResizable(true);
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("vipRowBody"));
  auto* cards = new QHBoxLayout(row);
  cards->setContentsMargins(0, 0, 0, 0);
  // The tabs jump by whole cards: the cards stand without gaps.
  cards->setSpacing(0);
  int tallest = 0;
  QList<QPushButton*> vipCards;
  for (const VipPackage& package : groups.cards) {
    auto* slot = new QWidget;
    // The fixed width belongs to the slot, not the card. The right margin of 10 inside it looks
    // like a gap, yet the step from one card to the next stays exactly kVipCardWidth, so the third
    // card starts at 2 * kVipCardWidth.
    slot->setFixedWidth(kVipCardWidth);
    auto* slotLayout = new QVBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 10, 0);
    QPushButton* card = offerCard("vipCard");
    card->setProperty("id", QVariant::fromValue<qlonglong>(package.id));
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(12, 10, 12, 10);
    lines->setSpacing(6);
    QLabel* name = boldLabel(QString::fromStdString(package.package_name), "packageName", 1.4);
    name->setWordWrap(true);
    lines->addWidget(name);
    lines->addWidget(divider());
    lines->addWidget(marketLabel(formatWholeG(package.flow) + u'/' + t.qtext(kMonth) + u' ' + u' ' +
                                     QString::number(package.period) + t.qtext(kDay),
                                 "vipTraffic"));
    // 156 pixels: 180 less the left and right margins of 12 each.
    lines->addWidget(featureLines(package.features, 180 - 24));
    lines->addStretch(1);
    lines->addWidget(divider());
    lines->addWidget(boldLabel(
        QStringLiteral(" ¥") + formatShortPrice(package.price) + t.qtext(kDollar), "price", 1.2));
    fitCardHeight(card, lines);
    // Collects the greatest height for the loop further down. Cards that need 150 and 180 pixels
    // both end up with a minimum of 180.
    tallest = std::max(tallest, card->minimumHeight());
    vipCards << card;
    slotLayout->addWidget(card);
    cards->addWidget(slot);
    // The click handler keeps its own copy of these values. The package belongs to the local
    // groups, so a reference would dangle once this method returns.
    const GoodsInfo goods{.gid = package.id,
                          .price = package.price,
                          .name = package.package_name,
                          .count = 1,
                          .tag = package.tag};
    connect(card, &QPushButton::clicked, this, [this, goods] { buy(goods); });
  }
  // One height for the row: the prices line up.
  for (QPushButton* card : vipCards)
    card->setMinimumHeight(tallest);
  cards->addStretch(1);
  vipRow_->setWidget(row);
  // The height includes the horizontal scroll bar, which would otherwise take its room from the
  // cards; the vertical bar is switched off, so a cut-off price could not be scrolled into view by
  // one.
  vipRow_->setFixedHeight(tallest + vipRow_->horizontalScrollBar()->sizeHint().height() + 4);
  column->addWidget(vipRow_);
  QScrollArea* scroller = vipRow_;
  // Connected after the tabs were added, so the signal that the first addTab() sends does not
  // scroll anything. The handler copies the groups and the row pointer, as the local variables end
  // with this method and vipRow_ changes with a rebuild. If there is no offset for a tab, the row
  // stays where it is.
  connect(vipTabs_, &QTabBar::currentChanged, this, [scroller, groups](int tab) {
    if (const auto offset = vipTabOffset(groups, tab))
      scroller->horizontalScrollBar()->setValue(*offset);
  });
  for (const Tr& note : kVipNotes) {
    QLabel* line = marketLabel(t.qtext(note), "note");
    line->setWordWrap(true);
    column->addWidget(line);
  }
  return section;
}

// The height of the section is capped, and the card list is the one item with a stretch factor, so
// it gets what the title and the notes below leave over.
QWidget* MarketPage::trafficSection(const std::vector<TrafficPackage>& packages) {
  const AppLocalizations& t = context_.texts;
  auto* section = new QWidget;
  section->setMaximumHeight(kTrafficSectionHeight);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(sectionTitle(t.qtext(kTrafficPackage)));
  auto* list = new QScrollArea;
  list->setObjectName(QStringLiteral("trafficRow"));
  list->setFrameShape(QFrame::NoFrame);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setWidgetResizable(true);
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("trafficRowBody"));
  auto* cards = new QHBoxLayout(row);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(10);
  QList<QPushButton*> trafficCards;
  int tallest = 0;
  for (const TrafficPackage& package : packages) {
    QPushButton* card = offerCard("trafficCard");
    card->setProperty("id", QVariant::fromValue<qlonglong>(package.id));
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(8, 8, 8, 8);
    lines->setSpacing(4);
    QLabel* name = boldLabel(QString::fromStdString(package.package_name), "packageName", 1.0);
    name->setAlignment(Qt::AlignCenter);
    name->setFixedWidth(kTrafficCardWidth);
    lines->addWidget(name, 0, Qt::AlignHCenter);
    lines->addWidget(divider("redDivider"));
    lines->addWidget(
        marketLabel(formatTraffic(package.flow) + t.qtext(kTrafficPackets), "trafficAmount"));
    lines->addWidget(featureLines(package.features, kTrafficCardWidth));
    lines->addStretch(1);
    lines->addWidget(boldLabel(u'¥' + formatMoney(package.price) + t.qtext(kDollar), "price", 1.0));
    // The fixed width keeps the cards equal whatever their names; the 16 covers the side margins
    // set on the layout.
    card->setFixedWidth(kTrafficCardWidth + 16);
    fitCardHeight(card, lines);
    tallest = std::max(tallest, card->minimumHeight());
    trafficCards << card;
    cards->addWidget(card, 0, Qt::AlignTop);
    // Captures a copy of the package, so the click does not depend on the catalogue vector still
    // being there. The tap goes through tapTraffic(), not straight to buy(), because extra traffic
    // needs a running package.
    connect(card, &QPushButton::clicked, this, [this, package] { tapTraffic(package); });
  }
  for (QPushButton* card : trafficCards)
    card->setMinimumHeight(tallest);
  cards->addStretch(1);
  list->setWidget(row);
  column->addWidget(list, 1);
  QLabel* overlaid = marketLabel(t.qtext(kTrafficOverlaid), "note");
  overlaid->setWordWrap(true);
  column->addWidget(overlaid);
  auto* linkRow = new QHBoxLayout;
  linkRow->setSpacing(4);
  linkRow->addWidget(marketLabel(t.qtext(kNotSeparately), "note"));
  QPushButton* link = linkButton(t.qtext(kTrafficIntro), "lineIssueLink");
  connect(link, &QPushButton::clicked, this, [this] { openLineIssueHelp(context_); });
  linkRow->addWidget(link);
  linkRow->addStretch(1);
  column->addLayout(linkRow);
  return section;
}

// Lays the cards out in rows of three. Unlike the other two sections it has no scroll area of its
// own and grows with the number of packages, leaving the scrolling to the page.
QWidget* MarketPage::specialSection(const std::vector<SpecialPackage>& packages) {
  const AppLocalizations& t = context_.texts;
  auto* section = new QWidget;
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(sectionTitle(t.qtext(kStaticExclusive)));
  auto* grid = new QGridLayout;
  grid->setSpacing(10);
  // Equal stretch gives each column a third of the width, also when the last row holds fewer than
  // three cards.
  for (int c = 0; c < 3; ++c)
    grid->setColumnStretch(c, 1);
  int index = 0;
  for (const SpecialPackage& package : packages) {
    QPushButton* card = offerCard("specialCard");
    card->setProperty("id", QVariant::fromValue<qlonglong>(package.id));
    // Ignoring the width hint keeps a card from widening its column, so the equal stretch decides
    // alone.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(12, 10, 12, 10);
    lines->setSpacing(6);
    QLabel* name = boldLabel(QString::fromStdString(package.package_name), "packageName", 1.1);
    name->setWordWrap(true);
    lines->addWidget(name);
    lines->addWidget(divider());
    lines->addWidget(featureLines(package.features, 0));
    lines->addStretch(1);
    lines->addWidget(divider());
    lines->addWidget(boldLabel(u'¥' + formatMoney(package.price) + t.qtext(kDollar), "price", 1.1));
    fitCardHeight(card, lines);
    // Fills row by row: the fifth card has index 4 and lands in row 1, column 1, counted from 0.
    grid->addWidget(card, index / 3, index % 3);
    ++index;
    connect(card, &QPushButton::clicked, this, [this, package] { tapSpecial(package); });
  }
  column->addLayout(grid);
  auto* noteRow = new QHBoxLayout;
  noteRow->setSpacing(4);
  noteRow->addWidget(marketLabel(t.qtext(kSpecialNote), "note"));
  QPushButton* link = linkButton(t.qtext(kSpecialLink), "lineIssueLink");
  connect(link, &QPushButton::clicked, this, [this] { openLineIssueHelp(context_); });
  noteRow->addWidget(link);
  noteRow->addStretch(1);
  column->addLayout(noteRow);
  return section;
}

// The common last step for all three kinds of offer. Without an email, or a choice to ignore that,
// it shows the bind dialog and drops the purchase; the user has to click the offer again
// afterwards.
void MarketPage::buy(GoodsInfo goods) {
  if (!hasEmailOrIgnored(context_.session)) {
    showBindEmailDialog(this, context_);
    return;
  }
  const auto& user = context_.session.user();
  // The checkout runs on after this call returns, so it gets the listener as a QPointer, which
  // turns null if the page is closed meanwhile. Without a user the uid is 0.
  [[maybe_unused]] auto checkout = startCheckout(QPointer<OrderWatchListener>(listener_), context_,
                                                 user ? user->uid : 0, std::move(goods));
}

// Traffic only adds to a running package, so a missing user or a remaining time of 0 or less ends
// in a notice instead of a checkout. The email check is left to buy().
void MarketPage::tapTraffic(const TrafficPackage& package) {
  const auto& user = context_.session.user();
  if (!user || user->time <= 0) {
    const AppLocalizations& t = context_.texts;
    new AlertDialog(
        this, t.qtext(kSpacedNotify), t.qtext(kTrafficNeedsVip), t.qtext(texts::kIKnow),
        [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
    return;
  }
  buy(GoodsInfo{.gid = package.id,
                .price = package.price,
                .name = package.package_name,
                .count = 1,
                .tag = package.tag});
}

// Checks the email before asking for a duration, so that nobody picks the months just to be
// stopped by buy(), which makes the same check again.
void MarketPage::tapSpecial(const SpecialPackage& package) {
  if (!hasEmailOrIgnored(context_.session)) {
    showBindEmailDialog(this, context_);
    return;
  }
  QPointer<MarketPage> self = this;
  // The first callback merely records the months in chosenMonths_. The second starts the purchase
  // with the months as the count: 3 months give count 3 while the price stays that of the package.
  // Both may run after the page is gone, hence the test of self.
  showDurationDialog(
      this, context_, kPurchaseMinMonths,
      [self](int months) {
        if (self) self->chosenMonths_ = months;
      },
      [self, package](int months) {
        if (!self) return;
        self->buy(GoodsInfo{.gid = package.id,
                            .price = package.price,
                            .name = package.package_name,
                            .count = months,
                            .tag = package.tag});
      });
}

QCoro::Task<void> MarketPage::openLoad() {
  QPointer<MarketPage> self = this;
  // Taken as a local reference because context_ is a member and cannot be read after the wait if
  // the page was destroyed.
  PageContext& context = context_;
  const auto& user = context.session.user();
  auto call = apiPackageList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  if (!answer) {
    // A failure is told also after the page was closed.
    logDebug("get goodsinfo err:" + std::string(enumText(answer.error())));
    if (context.overlay != nullptr)
      context.overlay->showLoading(QStringLiteral("inner error"), true);
    if (self) emit self->loadEnded();
    co_return;
  }
  // An answer that comes after the page was closed is dropped here, so the catalogue is not
  // stored; refresh() does store it in that case.
  if (!self) co_return;
  if (answer->code == 0 && answer->data) {
    context.settings.setMarketCatalog(*answer->data);
  } else if (context.overlay != nullptr) {
    context.overlay->showError(QStringLiteral("Error Code:%1").arg(answer->code));
  }
  emit loadEnded();
}

// Fetches the catalogue again whether or not one is stored. A failed answer shows no error and
// leaves the old catalogue and its cards in place. The overlay and context are held as locals for
// use after the wait, when the page may be gone.
QCoro::Task<void> MarketPage::refresh() {
  QPointer<MarketPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  if (overlay != nullptr) overlay->showLoading(QStringLiteral("loading"));
  const auto& user = context.session.user();
  auto call = apiPackageList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  if (answer && answer->code == 0 && answer->data) context.settings.setMarketCatalog(*answer->data);
  if (overlay != nullptr) overlay->close();
  if (self) emit self->loadEnded();
}

QWidget* buildMarketPage(PageContext& context, const RouteParams&) {
  auto* page = new MarketPage(context);
  QPushButton* refresh = frameRefreshButton(context.texts);
  // With the page as the receiver, the connection ends when the page is destroyed, so the captured
  // pointer is not used after that.
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->refresh(); });
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, nullptr, {refresh}),
                          std::string("/market"));
}

}  // namespace tarnix::ui
