// The page the UI shows until its own pages are in: the connection state,
// followed from the event channel.
#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

#include "shell/messenger.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

class StatusPage : public QWidget {
  Q_OBJECT

 public:
  StatusPage(shell::Messenger& messenger, const AppLocalizations& texts, QWidget* parent);
  ~StatusPage() override;

  QString state_text() const { return state_->text(); }
  QString last_event() const { return last_->text(); }

  void on_event(const std::string& line);

 private:
  void listen();

  shell::Messenger& messenger_;
  const AppLocalizations& texts_;
  QLabel* state_;
  QLabel* last_;
  bool listening_ = false;
};

}  // namespace tarnix::ui
