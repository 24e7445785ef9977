/*
 * Builds two read-only pages and wraps each in a desktop frame: one with the application's version
 * and contact details, one that renders a Markdown asset. The contact rows are filled once, in the
 * constructor, from the site settings, so a later change of the settings does not reach an open
 * page. Each row keeps the text it shows apart from the value its button copies, which is how
 * "email: " stays out of the clipboard.
 */
#include "ui/account/about_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/app/app_globals.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/page_assets.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kSlogan{"A fast, secure, and stable network proxy tool",
                     "快速，安全，稳定的网络代理工具"};
constexpr Tr kCopyTip{"copy", "已复制"};
constexpr char32_t kEmailIcon = 0xF018;
constexpr char32_t kWebIcon = 0xF244;
constexpr char32_t kChatIcon = 0xF067A;
constexpr char32_t kCopyIcon = 0xF66C;
// The same blue as the band's background in the page's style sheet (#3d7bf2); it is written twice,
// so change both together.
const QColor kAboutIconColour(0x3d, 0x7b, 0xf2);

// The layout makes the line the parent of both glyph and row, so the caller only has to place the
// widget it gets back. The glyph is pinned to the top to stay beside the first line when the row's
// text wraps.
QWidget* contactLine(char32_t icon, CopyRow* row) {
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* glyph = new QLabel;
  glyph->setPixmap(menuIconPixmap(icon, false, kAboutIconColour, 22));
  layout->addWidget(glyph, 0, Qt::AlignTop);
  layout->addWidget(row, 1);
  return line;
}

}  // namespace

CopyRow::CopyRow(const QString& text, QString value, const QString& tooltip, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text)), copy_(new QToolButton), value_(std::move(value)) {
  setObjectName(QStringLiteral("copyRow"));
  // Part of the text comes from the settings; as plain text, any markup in it is shown literally.
  label_->setTextFormat(Qt::PlainText);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  copy_->setObjectName(QStringLiteral("copyButton"));
  copy_->setIcon(QIcon(menuIconPixmap(kCopyIcon, false, QColor(0x8a, 0x94, 0xa1), 18)));
  copy_->setAutoRaise(true);
  copy_->setCursor(Qt::PointingHandCursor);
  copy_->setToolTip(tooltip);
  connect(copy_, &QToolButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(value_); });
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(label_);
  layout->addWidget(copy_, 0, Qt::AlignTop);
  // Takes up the spare width, so that the button follows the text directly instead of moving to
  // the far edge.
  layout->addStretch(1);
}

AboutPage::AboutPage(PageContext& context, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("aboutPage"));
  // Without this attribute a QWidget subclass does not paint the background its style sheet gives
  // it.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#aboutPage, #aboutBody { background: white; }"
                     "#aboutBand { background: #3d7bf2; }"
                     "#aboutVersion { color: #8a94a1; }"));
  const AppLocalizations& t = context.texts;
  const ContactInfo& contacts = context.settings.site.sys;
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("aboutBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 24);
  column->setSpacing(14);

  auto* band = new QLabel;
  band->setObjectName(QStringLiteral("aboutBand"));
  band->setAttribute(Qt::WA_StyledBackground);
  band->setAlignment(Qt::AlignCenter);
  // Fits the image into 96 x 96 and keeps its proportions: 200 x 100 becomes 96 x 48.
  band->setPixmap(
      pageAssetPixmap(kHeadImage).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  band->setFixedHeight(150);
  column->addWidget(band);
  auto* slogan = new QLabel(t.qtext(kSlogan));
  slogan->setAlignment(Qt::AlignCenter);
  QFont bold = slogan->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  slogan->setFont(bold);
  column->addWidget(slogan);
  auto* version =
      new QLabel(QStringLiteral("Version ") + QString::fromStdString(AppGlobals::get().appVersion));
  version->setObjectName(QStringLiteral("aboutVersion"));
  version->setAlignment(Qt::AlignCenter);
  column->addWidget(version);

  auto* contactsBox = new QWidget;
  auto* rows = new QVBoxLayout(contactsBox);
  rows->setContentsMargins(40, 12, 40, 0);
  rows->setSpacing(12);
  const QString tip = t.qtext(kCopyTip);
  const QString email = QString::fromStdString(contacts.email);
  const QString web = QString::fromStdString(contacts.web_side);
  rows->addWidget(
      contactLine(kEmailIcon, new CopyRow(QStringLiteral("email: ") + email, email, tip)));
  rows->addWidget(contactLine(kWebIcon, new CopyRow(QStringLiteral("web: ") + web, web, tip)));
  // A chat contact of one character is a placeholder, not a handle.
  const QString chat = QString::fromStdString(contacts.telegram);
  // An empty handle fails this test too. The e-mail and web rows have no such test and are added
  // even when their text is empty.
  if (chat.size() > 1) {
    auto* row = new CopyRow(QStringLiteral("telegram: ") + chat, chat, tip);
    // A long handle wraps to two lines at most; a short one stays on one.
    QLabel* label = row->label();
    label->setWordWrap(true);
    // A wrapping label could otherwise be squeezed narrower than its text. The minimum is the
    // text's own width plus 2, capped at 360: a text 120 wide gets 122, one 500 wide gets 360 and
    // wraps.
    label->setMinimumWidth(
        std::min(label->fontMetrics().horizontalAdvance(label->text()) + 2, 360));
    label->setMaximumHeight(2 * label->fontMetrics().lineSpacing() + 2);
    rows->addWidget(contactLine(kChatIcon, row));
  }
  column->addWidget(contactsBox);
  column->addStretch(1);
  // The scroll area takes ownership of the body, whose layout has to be in place by now for it to
  // show.
  scroll->setWidget(body);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
}

// Searches the whole tree below the page, because the rows sit inside contact lines within the
// scroll area.
QList<CopyRow*> AboutPage::rows() const {
  return findChildren<CopyRow*>();
}

// The asset is read once, here. Without a text, markdown_ is not assigned and a loading label
// takes the viewer's place.
DocumentPage::DocumentPage(PageContext& context, std::string_view asset, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("documentPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 16);
  if (const auto text = loadAssetText(asset)) {
    markdown_ = *text;
    auto* view = new QTextBrowser;
    view->setObjectName(QStringLiteral("documentView"));
    view->setFrameShape(QFrame::NoFrame);
    // Together with the next line this keeps the document passive: links are not followed and text
    // cannot be selected.
    view->setOpenLinks(false);
    view->setTextInteractionFlags(Qt::NoTextInteraction);
    view->setMarkdown(markdown_);
    column->addWidget(view);
  } else {
    auto* loading = new QLabel(context.texts.qtext(texts::kLoading));
    loading->setAlignment(Qt::AlignCenter);
    column->addWidget(loading);
  }
}

// This page passes the frame its route but no top bar; the document page does the reverse.
QWidget* buildAboutPage(PageContext& context, const RouteParams&) {
  return new DesktopFrame(context, new AboutPage(context), nullptr, std::string("/about_us_page"));
}

QWidget* buildDocumentPage(PageContext& context, std::string_view asset) {
  return new DesktopFrame(context, new DocumentPage(context, asset),
                          new FrameTopBar(context.texts));
}

}  // namespace tarnix::ui
