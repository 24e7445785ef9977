// A small view of our own that the window shows until the UI application is
// in: the connection state, followed from the event channel.
#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

#include "shell/messenger.hpp"

namespace tarnix::shell {

class StatusView : public QWidget {
  Q_OBJECT

 public:
  StatusView(Messenger& messenger, QWidget* parent);
  ~StatusView() override;

  QString state_text() const { return state_->text(); }
  QString last_event() const { return last_->text(); }

  void on_event(const std::string& line);

 private:
  void listen();

  Messenger& messenger_;
  QLabel* state_;
  QLabel* last_;
  bool listening_ = false;
};

}  // namespace tarnix::shell
