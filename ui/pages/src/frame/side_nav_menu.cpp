/*
 * Shows the side menu: a scrolling list of tiles, some in groups that fold, above a block with the
 * user's status. Each change of the session throws the list away and builds it again from
 * sideMenuEntries(), while the folding of the groups is kept. A click on a tile ends in tap(),
 * which runs the entry's action or sends the navigator to its route; a click on a group title only
 * folds or unfolds the group.
 */
#include "ui/pages/side_nav_menu.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/user_status_block.hpp"

namespace tarnix::ui {

namespace {

const QColor kText(0xc8, 0xcd, 0xd6);

// One sheet for the whole menu: tiles change colour through their
// "selected" and "bright" properties.
const QString kMenuStyle = QStringLiteral(
    "#sideNavMenu, #menuEntries { background: #1f2430; }"
    "QScrollArea { background: transparent; border: none; }"
    "#menuDivider { color: #3a4150; }"
    "#menuTile, #menuGroupTitle { background: transparent; }"
    "#menuTile[selected=\"true\"] { background: #2f6fed; }"
    "#menuTile QLabel { color: #c8cdd6; }"
    "#menuTile[selected=\"true\"] QLabel { color: white; }"
    "#menuGroupTitle QLabel { color: #9aa1ad; }"
    "#menuGroupTitle[bright=\"true\"] QLabel { color: white; }");
constexpr int kIconSize = 22;

}  // namespace

// A route given by the frame wins over the navigator's. With neither, the result is empty and no
// tile that has a route is selected.
std::string menuCurrentRoute(std::string_view frameRoute, const Navigator* navigator) {
  if (!frameRoute.empty()) return std::string(frameRoute);
  return navigator != nullptr ? navigator->currentLocation() : std::string{};
}

// A prefix test, so a location with a query still marks its tile: "/coupon_page?x=1" selects
// "/coupon_page". An empty tile route would match everything; group titles have one and are not
// tested here.
bool menuTileSelected(std::string_view currentRoute, std::string_view tileRoute) {
  return currentRoute.starts_with(tileRoute);
}

// text_ is built from label_ because the parameter has already been moved from; this needs label_
// to be declared before text_.
MenuTile::MenuTile(char32_t icon, bool mirrored, QString label, std::string route, QWidget* parent)
    : QWidget(parent),
      label_(std::move(label)),
      route_(std::move(route)),
      icon_(new QLabel(this)),
      text_(new QLabel(label_, this)) {
  setObjectName(QStringLiteral("menuTile"));
  setAttribute(Qt::WA_StyledBackground);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(44);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 6, 12, 6);
  layout->setSpacing(12);
  icon_->setPixmap(menuIconPixmap(icon, mirrored, kText, kIconSize));
  icon_->setFixedSize(kIconSize, kIconSize);
  text_->setTextFormat(Qt::PlainText);
  layout->addWidget(icon_);
  layout->addWidget(text_, 1);
  setSelected(false);
}

void MenuTile::setSelected(bool selected) {
  selected_ = selected;
  restyle("selected", selected);
}

void MenuTile::setBright(bool bright) {
  restyle("bright", bright);
}

// Qt does not look at property selectors again when a dynamic property changes, so the style is
// dropped and applied anew. The two labels are included because rules like
// #menuTile[selected="true"] QLabel colour them through the tile's property.
void MenuTile::restyle(const char* property, bool on) {
  setProperty(property, on);
  // The menu's style sheet picks colours by these properties.
  for (QWidget* widget :
       {static_cast<QWidget*>(this), static_cast<QWidget*>(icon_), static_cast<QWidget*>(text_)}) {
    style()->unpolish(widget);
    style()->polish(widget);
  }
}

void MenuTile::mouseReleaseEvent(QMouseEvent* event) {
  // Letting go outside the tile cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

SideNavMenu::SideNavMenu(PageContext& context, std::string frameRoute, QWidget* parent)
    : QWidget(parent),
      context_(context),
      frameRoute_(std::move(frameRoute)),
      scroll_(new QScrollArea(this)),
      status_(new UserStatusBlock(context.texts, this)) {
  setObjectName(QStringLiteral("sideNavMenu"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(kMenuStyle);
  setFixedWidth(kWidth);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setObjectName(QStringLiteral("menuDivider"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(scroll_, 1);
  layout->addWidget(divider);
  layout->addWidget(status_);
  // The connection ends with the menu, but the context is held by reference and must outlive it.
  connect(&context_.session, &SessionStore::changed, this, &SideNavMenu::rebuild);
  rebuild();
}

std::string SideNavMenu::currentRoute() const {
  return menuCurrentRoute(frameRoute_, context_.navigator);
}

QList<MenuTile*> SideNavMenu::tiles() const {
  return tiles_;
}

// Searches entry tiles only, since group titles are not put in tiles_. The group "profit" and its
// first entry share a label, and the entry is what comes back.
MenuTile* SideNavMenu::tileLabeled(const QString& label) const {
  for (MenuTile* tile : tiles_) {
    if (tile->label() == label) return tile;
  }
  return nullptr;
}

bool SideNavMenu::groupExpanded(std::string_view group) const {
  const auto found = expanded_.find(group);
  return found != expanded_.end() && found->second;
}

// An unknown group is ignored and leaves no state behind. rebuild() fills both maps with the same
// keys, so finding a body guarantees a title.
void SideNavMenu::setGroupExpanded(std::string_view group, bool expanded) {
  const auto body = groupBodies_.find(group);
  if (body == groupBodies_.end()) return;
  expanded_[std::string(group)] = expanded;
  body->second->setVisible(expanded);
  groupTitles_.find(group)->second->setBright(expanded);
}

void SideNavMenu::rebuild() {
  // Read before the list is taken out, because the scroll range depends on it.
  const int scrolled = scroll_->verticalScrollBar()->value();
  // The old tiles may be in the middle of handling the tap that led here.
  if (QWidget* old = scroll_->takeWidget()) {
    old->hide();
    // takeWidget() hands ownership back, so the old list has to be deleted here.
    old->deleteLater();
  }
  // These point into the old list and must be emptied before new tiles are added. expanded_ is
  // left alone, as it carries the folding over.
  tiles_.clear();
  groupBodies_.clear();
  groupTitles_.clear();

  entries_ = new QWidget;
  entries_->setObjectName(QStringLiteral("menuEntries"));
  entries_->setAttribute(Qt::WA_StyledBackground);
  auto* list = new QVBoxLayout(entries_);
  list->setContentsMargins(0, 8, 0, 8);
  list->setSpacing(0);

  const std::string current = currentRoute();
  auto addTile = [&](QWidget* parent, QVBoxLayout* layout, const MenuSubEntry& entry,
                     bool mirrored) {
    auto* tile =
        new MenuTile(entry.icon, mirrored, context_.texts.qtext(entry.label), entry.route, parent);
    tile->setSelected(menuTileSelected(current, entry.route));
    // The entry is captured by copy: the object behind the reference is gone by the time of the
    // click.
    connect(tile, &MenuTile::clicked, this, [this, entry] { tap(entry); });
    layout->addWidget(tile);
    tiles_.push_back(tile);
    return tile;
  };

  for (const MenuEntry& entry : sideMenuEntries(context_.session)) {
    if (!entry.isGroup()) {
      addTile(entries_, list, MenuSubEntry{entry.route, entry.icon, entry.label, {}},
              entry.mirroredInRtl);
      continue;
    }
    // The English label is the key, so the folding does not depend on the language shown.
    const std::string key(entry.label.en);
    auto* title = new MenuTile(entry.icon, entry.mirroredInRtl, context_.texts.qtext(entry.label),
                               entry.route, entries_);
    // The new name moves the tile to the #menuGroupTitle rules; setGroupExpanded() below polishes
    // it again.
    title->setObjectName(QStringLiteral("menuGroupTitle"));
    list->addWidget(title);
    auto* body = new QWidget(entries_);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bool anySelected = false;
    for (const MenuSubEntry& sub : entry.subs) {
      // addTile() stands first in the test, so that no tile is skipped once one is selected.
      anySelected = addTile(body, bodyLayout, sub, false)->selected() || anySelected;
    }
    list->addWidget(body);
    groupBodies_[key] = body;
    groupTitles_[key] = title;
    // A group opens first where one of its entries is selected; after that
    // it keeps the state the user gave it for as long as the menu lives.
    if (!expanded_.contains(key)) expanded_[key] = anySelected;
    // Needed even when the state is unchanged, since the new body and title must be brought in
    // line with it. Both map entries have to exist by now.
    setGroupExpanded(key, expanded_[key]);
    connect(title, &MenuTile::clicked, this,
            [this, key] { setGroupExpanded(key, !groupExpanded(key)); });
  }
  list->addStretch();
  scroll_->setWidget(entries_);
  status_->showUser(context_.session.user());
  // The new list has its height once laid out: put the scroll position back then.
  QTimer::singleShot(0, this,
                     [this, scrolled] { scroll_->verticalScrollBar()->setValue(scrolled); });
}

void SideNavMenu::tap(const MenuSubEntry& entry) {
  if (entry.action) {
    entry.action(context_, this);
    return;
  }
  if (context_.navigator != nullptr) context_.navigator->go(entry.route);
}

}  // namespace tarnix::ui
