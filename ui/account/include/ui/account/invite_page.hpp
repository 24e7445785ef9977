// The invitation page ("/invite_friend_page"): the user's own invitation code
// with a button that copies a ready-made invitation text (the code and the
// official site) to the clipboard, and the invitation rules. The agent page
// ("/agent"), which only agents reach: it loads the user's agent report.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "ui/api/records/agent_report.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QLabel;

namespace tarnix::ui {

// The invitation text in the UI's language: the code and the site joined
// into the sentences as they are (the English one runs the code into the
// next words).
QString inviteShareText(const AppLocalizations& texts, const std::string& code,
                        const std::string& webSite);

class InvitePage : public QWidget {
  Q_OBJECT

 public:
  explicit InvitePage(PageContext& context, QWidget* parent = nullptr);

  // "Copy Invite Code": the whole invitation text, then "Copied".
  void copyInvitation();

 private:
  PageContext& context_;
};

class AgentPage : public QWidget {
  Q_OBJECT

 public:
  explicit AgentPage(PageContext& context, QWidget* parent = nullptr);

  const std::optional<AgentReport>& report() const { return report_; }

 signals:
  void loadEnded();

 private:
  QCoro::Task<void> load();
  void rebuild();

  PageContext& context_;
  std::optional<AgentReport> report_;
  QLabel* body_;
};

QWidget* buildInvitePage(PageContext& context, const RouteParams& params);
QWidget* buildAgentPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
