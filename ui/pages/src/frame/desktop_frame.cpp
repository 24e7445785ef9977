/*
 * Places the side menu beside the page content in a wide window and turns it into a sliding-in
 * drawer in a narrow one. arrange() derives the whole geometry and visibility from the window
 * width and drawerOpen_, so each change of state or size ends there. In the narrow layout a drag
 * from the left edge opens the drawer and a press on the scrim closes it, both caught by
 * eventFilter().
 */
#include "ui/pages/desktop_frame.hpp"

#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/pages/side_nav_menu.hpp"

namespace tarnix::ui {

namespace {

constexpr int kEdgeGripWidth = 16;
// How far a drag from the left edge goes before the drawer opens.
constexpr int kOpenDragDistance = 24;

}  // namespace

DesktopFrame::DesktopFrame(PageContext& context, QWidget* body, FrameTopBar* topBar,
                           std::optional<std::string> route, QWidget* parent)
    : QWidget(parent),
      menu_(new SideNavMenu(context, route.value_or(std::string{}), this)),
      content_(new QWidget(this)),
      body_(body),
      topBar_(topBar),
      scrim_(new QWidget(this)),
      edgeGrip_(new QWidget(this)) {
  setObjectName(QStringLiteral("desktopFrame"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Adding them to the layout makes content_ the parent of the bar and the body; either may be
  // null.
  if (topBar_ != nullptr) column->addWidget(topBar_);
  if (body_ != nullptr) column->addWidget(body_, 1);

  scrim_->setObjectName(QStringLiteral("drawerScrim"));
  scrim_->setAttribute(Qt::WA_StyledBackground);
  scrim_->setStyleSheet(QStringLiteral("#drawerScrim { background: rgba(0, 0, 0, 110); }"));
  scrim_->installEventFilter(this);
  edgeGrip_->setObjectName(QStringLiteral("drawerEdge"));
  edgeGrip_->installEventFilter(this);
  arrange();
}

void DesktopFrame::openDrawer() {
  if (docked_ || drawerOpen_) return;
  drawerOpen_ = true;
  arrange();
}

void DesktopFrame::closeDrawer() {
  if (!drawerOpen_) return;
  drawerOpen_ = false;
  arrange();
}

void DesktopFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange();
}

// The frame may have joined another window since the last arrangement, which changes the width
// that decides docking.
void DesktopFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  arrange();
}

void DesktopFrame::arrange() {
  // The window's width decides, as the page sees the screen.
  docked_ = window()->width() > kDockWidth;
  // Docking forgets an open drawer, so narrowing the window again starts with it closed.
  if (docked_) drawerOpen_ = false;
  const int w = width();
  const int h = height();
  if (docked_) {
    menu_->setGeometry(0, 0, SideNavMenu::kWidth, h);
    // The window can be wide while the frame itself is narrower than the menu; the clamp then
    // gives 0 instead of a negative width.
    content_->setGeometry(SideNavMenu::kWidth, 0, std::max(0, w - SideNavMenu::kWidth), h);
    menu_->show();
    scrim_->hide();
    edgeGrip_->hide();
    return;
  }
  content_->setGeometry(0, 0, w, h);
  edgeGrip_->setGeometry(0, 0, kEdgeGripWidth, h);
  edgeGrip_->show();
  edgeGrip_->raise();
  if (drawerOpen_) {
    scrim_->setGeometry(0, 0, w, h);
    scrim_->show();
    // Raising order matters: the scrim covers the grip and content, and the menu raised last stays
    // above the scrim.
    scrim_->raise();
    menu_->setGeometry(0, 0, SideNavMenu::kWidth, h);
    menu_->show();
    menu_->raise();
  } else {
    scrim_->hide();
    menu_->hide();
  }
}

bool DesktopFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scrim_ && event->type() == QEvent::MouseButtonPress) {
    closeDrawer();
    return true;
  }
  if (watched == edgeGrip_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        dragStartX_ = static_cast<int>(static_cast<QMouseEvent*>(event)->position().x());
        return true;
      case QEvent::MouseMove:
        // A press at x = 5 opens the drawer at x = 29, beyond the 16 pixel grip; Qt keeps sending
        // moves to the pressed widget.
        if (dragStartX_ >= 0 &&
            static_cast<QMouseEvent*>(event)->position().x() - dragStartX_ >= kOpenDragDistance) {
          dragStartX_ = -1;
          openDrawer();
        }
        return true;
      case QEvent::MouseButtonRelease:
        dragStartX_ = -1;
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tarnix::ui
