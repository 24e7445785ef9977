// The side menu of the desktop frame: a dark panel with the service's
// sections (plain entries and expandable groups) above the user's status
// block. It is rebuilt whenever the session changes; a tap goes to the
// entry's route, replacing the page stack.
#pragma once

#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <map>
#include <string>
#include <string_view>

#include "ui/app/page_context.hpp"
#include "ui/pages/side_menu_entries.hpp"

class QLabel;

namespace tarnix::ui {

class UserStatusBlock;

// The frame's route when it gave one, else the navigator's current location.
std::string menuCurrentRoute(std::string_view frameRoute, const Navigator* navigator);
// A tile is selected when the current route begins with the tile's route.
bool menuTileSelected(std::string_view currentRoute, std::string_view tileRoute);

// One row of the menu: an icon and a label. A group's title is a tile too.
class MenuTile : public QWidget {
  Q_OBJECT

 public:
  MenuTile(char32_t icon, bool mirrored, QString label, std::string route, QWidget* parent);

  const QString& label() const { return label_; }
  const std::string& route() const { return route_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  // Brighter text: an open group's title.
  void setBright(bool bright);
  // What a tap does.
  void click() { emit clicked(); }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void restyle(const char* property, bool on);

  QString label_;
  std::string route_;
  bool selected_ = false;
  QLabel* icon_;
  QLabel* text_;
};

class SideNavMenu : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 240;

  SideNavMenu(PageContext& context, std::string frameRoute, QWidget* parent = nullptr);

  std::string currentRoute() const;

  // The tiles of plain entries and sub-entries, in menu order.
  QList<MenuTile*> tiles() const;
  MenuTile* tileLabeled(const QString& label) const;
  // Groups by their English label ("profit", "My Account", "platform").
  bool groupExpanded(std::string_view group) const;
  void setGroupExpanded(std::string_view group, bool expanded);

  UserStatusBlock* statusBlock() const { return status_; }
  QScrollArea* entryList() const { return scroll_; }

 private:
  void rebuild();
  void tap(const MenuSubEntry& entry);

  PageContext& context_;
  std::string frameRoute_;
  QScrollArea* scroll_;
  UserStatusBlock* status_;
  QWidget* entries_ = nullptr;
  // Open or closed, by group, for as long as the menu lives.
  std::map<std::string, bool, std::less<>> expanded_;
  std::map<std::string, QWidget*, std::less<>> groupBodies_;
  std::map<std::string, MenuTile*, std::less<>> groupTitles_;
  QList<MenuTile*> tiles_;
};

}  // namespace tarnix::ui
