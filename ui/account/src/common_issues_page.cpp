/*
 * Shows help questions from JSON assets as sections that fold open, with questions that fold open
 * inside them. The constructor walks kIssueSections, itemsOf reads and builds the questions of one
 * section, and expandingHead ties a button's checked state to the visibility of the widget below
 * it. The topic passed in decides what starts open. A file that cannot be used gets a log entry
 * and a placeholder in its own section, while the others are still built.
 */
#include "ui/account/common_issues_page.hpp"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "ui/i18n/app_logger.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/page_assets.hpp"

namespace tarnix::ui {

namespace {

const QColor kSectionIconColor(0x3d, 0x7b, 0xf2);

// A head that opens and closes the widget below it.
QPushButton* expandingHead(const QString& text, QWidget* body, bool open, const char* name) {
  auto* head = new QPushButton;
  head->setObjectName(QString::fromLatin1(name));
  head->setText(text);
  head->setCheckable(true);
  head->setChecked(open);
  head->setFlat(true);
  head->setCursor(Qt::PointingHandCursor);
  head->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The head was checked before the signal below was connected, so the body's first state has to
  // be set by hand.
  body->setVisible(open);
  QObject::connect(head, &QPushButton::toggled, body, &QWidget::setVisible);
  return head;
}

QWidget* itemsOf(const IssueSection& section, const std::optional<std::string>& tag) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(26, 0, 0, 8);  // under the section's title
  column->setSpacing(2);
  QFile file(pageAssetPath(section.asset));
  // No value means the file was unreadable or malformed. An empty list is valid and gives a
  // section without questions.
  std::optional<std::vector<IssueItem>> items;
  if (file.open(QIODevice::ReadOnly)) {
    items = parseIssueItems(file.readAll().toStdString());
    if (!items)
      logError(std::string("common issues file is not a list of questions: ") + section.asset);
  } else {
    logError(std::string("common issues file could not be read: ") + section.asset);
  }
  if (!items) {
    auto* loading = new QLabel(QStringLiteral("loading"), box);
    column->addWidget(loading);
    return box;
  }
  for (const IssueItem& item : *items) {
    auto* desc = new QLabel(QString::fromStdString(item.desc));
    desc->setObjectName(QStringLiteral("issueDesc"));
    desc->setTextFormat(Qt::PlainText);
    desc->setWordWrap(true);
    desc->setContentsMargins(20, 0, 40, 8);
    // The question whose title begins the tag starts open: a title "Slow line" matches the tag
    // "Slow line at night", but a tag "Slow" does not match that title.
    const bool open = tag && tag->starts_with(item.title);
    auto* head = expandingHead(QString::fromStdString(item.title) + QStringLiteral("  \u203A"),
                               desc, open, "issueHead");
    column->addWidget(head);
    column->addWidget(desc);
  }
  return box;
}

}  // namespace

// The order counts: it is the order on the page, and the constructor pairs each section with an
// icon by position.
const std::vector<IssueSection> kIssueSections{
    {{"Account issue", "账号问题"}, "assets/doc/issue_account.json"},
    {{"Finance issue", "财务问题"}, "assets/doc/issue_finance.json"},
    {{"Line issue", "节点问题"}, "assets/doc/issue_line.json"},
    {{"Others", "其他"}, "assets/doc/issue_other.json"},
};

// Accepts an array of objects that each have a string title and a string desc; other keys are
// ignored. One bad element rejects the whole text, so callers get a full list or none.
std::optional<std::vector<IssueItem>> parseIssueItems(const std::string& text) {
  // With exceptions off, broken JSON yields a discarded value, which is not an array and so fails
  // the next check.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<IssueItem> items;
  for (const auto& element : json) {
    if (!element.is_object()) return std::nullopt;
    const auto title = element.find("title");
    const auto desc = element.find("desc");
    if (title == element.end() || desc == element.end() || !title->is_string() ||
        !desc->is_string())
      return std::nullopt;
    items.push_back({title->get<std::string>(), desc->get<std::string>()});
  }
  return items;
}

CommonIssuesPage::CommonIssuesPage(PageContext& context, CommonIssueTopic topic, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("commonIssuesPage"));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* sections = new QWidget;
  sections->setObjectName(QStringLiteral("issueSections"));
  auto* column = new QVBoxLayout(sections);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(6);
  // Needs an entry for each of kIssueSections, in the same order, because index moves through both
  // together; a new section needs a new icon here.
  constexpr char32_t kSectionIcons[] = {0xE491, 0xE6FA, 0xE345, 0xE3DB};
  int index = 0;
  for (const IssueSection& section : kIssueSections) {
    const QString title = context.texts.qtext(section.title);
    // The comparison uses the title in the current language, so the topic must begin with that
    // translation. With English texts, "Line issue" opens the third section.
    const bool open = topic.topic && QString::fromStdString(*topic.topic).startsWith(title);
    // Every section gets the tag, whether it is open or not, so a matching question can be open
    // inside a section that is still folded.
    QWidget* items = itemsOf(section, topic.tag);
    QPushButton* head = expandingHead(title, items, open, "sectionHead");
    head->setIcon(QIcon(menuIconPixmap(kSectionIcons[index++], false, kSectionIconColor, 22)));
    head->setIconSize(QSize(22, 22));
    QFont bold = head->font();
    bold.setBold(true);
    bold.setPixelSize(18);
    head->setFont(bold);
    column->addWidget(head);
    column->addWidget(items);
  }
  column->addStretch(1);
  scroll->setWidget(sections);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#commonIssuesPage, #issueSections { background: #f2f4f7; }"
                     "#sectionHead, #issueHead { text-align: left; border: none; padding: 6px 4px;"
                     " background: transparent; }"
                     "#issueHead { color: #222a35; }"
                     "#issueDesc { color: #4a5563; }"));
}

QList<QPushButton*> CommonIssuesPage::sectionHeads() const {
  return findChildren<QPushButton*>(QStringLiteral("sectionHead"));
}

// The search goes by object name and ignores visibility, so questions in folded sections are
// included.
QList<QPushButton*> CommonIssuesPage::itemHeads() const {
  return findChildren<QPushButton*>(QStringLiteral("issueHead"));
}

QWidget* buildCommonIssuesPage(PageContext& context, const CommonIssueTopic& topic) {
  return new DesktopFrame(context, new CommonIssuesPage(context, topic),
                          new FrameTopBar(context.texts), std::string("/common_issue_page"));
}

}  // namespace tarnix::ui
