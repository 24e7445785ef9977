// The help page of common questions ("/common_issue_page"): four sections
// (account, finance, lines, others), each read from a JSON file among the
// application's assets. A section opens at once when the "topic" it was
// opened with begins with the section's shown title, and a question when the
// "tag" begins with its title.
#pragma once

#include <QList>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "ui/app/page_context.hpp"
#include "ui/i18n/tr.hpp"
#include "ui/pages/app_routes.hpp"

class QPushButton;

namespace tarnix::ui {

struct IssueItem {
  std::string title;
  std::string desc;
};

struct IssueSection {
  Tr title;
  const char* asset;  // "assets/doc/..."
};

extern const std::vector<IssueSection> kIssueSections;

// The items of a file's text: a JSON array of {"title", "desc"} objects; none
// for anything else.
std::optional<std::vector<IssueItem>> parseIssueItems(const std::string& text);

class CommonIssuesPage : public QWidget {
  Q_OBJECT

 public:
  CommonIssuesPage(PageContext& context, CommonIssueTopic topic, QWidget* parent = nullptr);

  // The heads of the sections and of the questions, in order; each is checked
  // while open.
  QList<QPushButton*> sectionHeads() const;
  QList<QPushButton*> itemHeads() const;
};

QWidget* buildCommonIssuesPage(PageContext& context, const CommonIssueTopic& topic);

}  // namespace tarnix::ui
