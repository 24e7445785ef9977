// The end of the desktop session as this program sees it: SIGTERM (and
// SIGHUP, the terminal it ran in going away). The signal is carried into the
// Qt event loop, where `ended` is emitted on the UI thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tarnix::shell {

class SessionEndWatcher : public QObject {
  Q_OBJECT

 public:
  SessionEndWatcher();
  ~SessionEndWatcher() override;

 signals:
  void ended();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarnix::shell
