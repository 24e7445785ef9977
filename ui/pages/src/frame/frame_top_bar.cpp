/*
 * Builds the bar at the top of a desktop page and the buttons that go on it. The bar lays out an
 * optional leading widget, the product image, the name and, at the far end, the actions. The
 * button helpers return widgets without a parent; the bar becomes the owner of those passed to it
 * when it adds them to its layout.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/page_assets.hpp"

namespace tarnix::ui {

// Only the exact locale name "zh" gets the mixed-case spelling.
QString productName(const AppLocalizations& texts) {
  return texts.localeName() == "zh" ? QStringLiteral("TarNix") : QStringLiteral("tarnix");
}

QPushButton* frameRefreshButton(const AppLocalizations& texts) {
  return frameActionButton(texts.qtext(Tr{"Refresh", "刷新"}), 0xE5D5, "refreshButton");
}

FrameTopBar::FrameTopBar(const AppLocalizations& texts, QWidget* leading, QList<QWidget*> actions,
                         QWidget* parent)
    : QWidget(parent), leading_(leading), actions_(std::move(actions)), name_(new QLabel(this)) {
  setObjectName(QStringLiteral("frameTopBar"));
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(10);
  if (leading_ != nullptr) row->addWidget(leading_, 0, Qt::AlignVCenter);
  auto* head = new QLabel(this);
  head->setObjectName(QStringLiteral("productImage"));
  head->setPixmap(
      pageAssetPixmap(kHeadImage).scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  row->addWidget(head, 0, Qt::AlignVCenter);
  QFont bold = name_->font();
  bold.setBold(true);
  // Scales the inherited size, so a 10 point font becomes 13 point.
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  name_->setFont(bold);
  name_->setText(productName(texts));
  row->addWidget(name_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // The parameter was moved from in the initializer list, so the loop has to read the member.
  for (QWidget* action : actions_)
    row->addWidget(action, 0, Qt::AlignVCenter);
}

QToolButton* frameBackButton(PageContext& context) {
  auto* back = new QToolButton;
  back->setObjectName(QStringLiteral("backButton"));
  back->setText(QStringLiteral("\u2190"));
  back->setAutoRaise(true);
  // The lambda holds a plain pointer, so the context must outlive the button. The navigator is
  // read at the click: one set later still works, and without one the click does nothing.
  PageContext* ctx = &context;
  QObject::connect(back, &QToolButton::clicked, back, [ctx] {
    if (ctx->navigator != nullptr) ctx->navigator->pop();
  });
  return back;
}

QPushButton* frameActionButton(const QString& text, char32_t icon, const char* objectName) {
  auto* action = new QPushButton(text);
  action->setObjectName(QString::fromLatin1(objectName));
  action->setIcon(QIcon(menuIconPixmap(icon, false, QColor(0x3d, 0x7b, 0xf2), 18)));
  return action;
}

}  // namespace tarnix::ui
