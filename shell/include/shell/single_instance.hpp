// One running shell per user: a lock file held by the first instance, and a
// local socket on which a later start asks it to bring its window forward.
// Both live in the user's runtime folder.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

namespace tarnix::shell {

class SingleInstance {
 public:
  enum class Outcome {
    first,           // this is the one instance: go on
    other_shown,     // another one runs and was asked to show its window: exit 1
    other_starting,  // another one holds the lock but has no window yet: exit 0
  };

  // `folder`: where the lock and the socket live (the user's runtime folder).
  explicit SingleInstance(const QString& folder);

  Outcome acquire();

  // Once the window exists: later starts call `show_window`.
  bool serve(std::function<void()> show_window);

  static QString runtime_folder();

 private:
  QString lock_path_;
  QString socket_path_;
  QLockFile lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarnix::shell
