/*
 * Locates a PEM file of extra CA roots in the user's configuration directory and adds such roots
 * to Qt's process-wide TLS default. Configurations copied from that default earlier do not gain
 * them.
 */
#include "ui/api/backend_roots.hpp"

#include <QDir>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>

namespace tarnix::ui {

QString backendRootsFile() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
      .filePath(QStringLiteral("tarnix/backend_roots.pem"));
}

bool addBackendRoots(const QString& pemFile) {
  const QList<QSslCertificate> roots = QSslCertificate::fromPath(pemFile, QSsl::Pem);
  if (roots.isEmpty()) return false;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(roots);
  QSslConfiguration::setDefaultConfiguration(tls);
  return true;
}

}  // namespace tarnix::ui
