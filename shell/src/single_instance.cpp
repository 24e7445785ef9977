#include "shell/single_instance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace tarnix::shell {

namespace {

constexpr int kConnectLimitMs = 2000;

}  // namespace

SingleInstance::SingleInstance(const QString& folder)
    : lock_path_(QDir(folder).filePath(QStringLiteral("tarnix-shell.lock"))),
      socket_path_(QDir(folder).filePath(QStringLiteral("tarnix-shell.sock"))),
      lock_(lock_path_) {}

QString SingleInstance::runtime_folder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder;
}

SingleInstance::Outcome SingleInstance::acquire() {
  // A lock left by an instance that died is taken over: QLockFile checks
  // whether its process still runs.
  if (lock_.tryLock(0)) return Outcome::first;
  QLocalSocket socket;
  socket.connectToServer(socket_path_);
  if (!socket.waitForConnected(kConnectLimitMs)) return Outcome::other_starting;
  socket.write("show\n");
  socket.waitForBytesWritten(kConnectLimitMs);
  socket.disconnectFromServer();
  return Outcome::other_shown;
}

bool SingleInstance::serve(std::function<void()> show_window) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket file left here is a dead instance's.
  QLocalServer::removeServer(socket_path_);
  if (!server_->listen(socket_path_)) return false;
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [server = server_.get(), show = std::move(show_window)] {
                     while (QLocalSocket* client = server->nextPendingConnection()) {
                       QObject::connect(client, &QLocalSocket::disconnected, client,
                                        &QObject::deleteLater);
                       show();
                     }
                   });
  return true;
}

}  // namespace tarnix::shell
