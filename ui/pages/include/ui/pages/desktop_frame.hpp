// The frame of every desktop page: the side menu at the left (docked in a
// window wider than 640, a drawer pulled in from the left edge otherwise), an
// optional top bar with the product header and the page's buttons, and the
// page's body below it.
#pragma once

#include <QList>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <optional>
#include <string>

#include "ui/app/page_context.hpp"

class QLabel;
class QPushButton;

namespace tarnix::ui {

class SideNavMenu;

inline constexpr std::string_view kHeadImage = "assets/images/head.png";

// "TarNix" in Chinese, "tarnix" in English.
QString productName(const AppLocalizations& texts);

// The top bar's "Refresh" action with its icon ("refreshButton").
QPushButton* frameRefreshButton(const AppLocalizations& texts);

class FrameTopBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 80;

  // leading: a back button or none; actions at the right end, in order.
  FrameTopBar(const AppLocalizations& texts, QWidget* leading = nullptr,
              QList<QWidget*> actions = {}, QWidget* parent = nullptr);

  QWidget* leading() const { return leading_; }
  const QList<QWidget*>& actions() const { return actions_; }
  QLabel* productLabel() const { return name_; }

 private:
  QWidget* leading_;
  QList<QWidget*> actions_;
  QLabel* name_;
};

// A top bar's back button: it pops the navigator's top page.
QToolButton* frameBackButton(PageContext& context);
// Material Icons "refresh".
inline constexpr char32_t kRefreshIcon = 0xE5D5;
// A top bar's action: its text after an icon (a Material Icons code point).
QPushButton* frameActionButton(const QString& text, char32_t icon, const char* objectName);

class DesktopFrame : public QWidget {
  Q_OBJECT

 public:
  // Widths above this dock the menu beside the page.
  static constexpr int kDockWidth = 640;

  // Takes the body and the top bar. route: the page's route, which the menu
  // highlights; none or "" to use the navigator's current location.
  DesktopFrame(PageContext& context, QWidget* body, FrameTopBar* topBar = nullptr,
               std::optional<std::string> route = std::nullopt, QWidget* parent = nullptr);

  SideNavMenu* menu() const { return menu_; }
  QWidget* body() const { return body_; }
  FrameTopBar* topBar() const { return topBar_; }

  // Whether the menu stands beside the page (wide window) or is a drawer.
  bool docked() const { return docked_; }
  bool drawerOpen() const { return drawerOpen_; }
  void openDrawer();
  void closeDrawer();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void arrange();

  SideNavMenu* menu_;
  QWidget* content_;
  QWidget* body_;
  FrameTopBar* topBar_;
  QWidget* scrim_;     // over the page while the drawer is open; a tap closes it
  QWidget* edgeGrip_;  // the strip at the left edge a drag opens the drawer from
  bool docked_ = true;
  bool drawerOpen_ = false;
  int dragStartX_ = -1;
};

}  // namespace tarnix::ui
