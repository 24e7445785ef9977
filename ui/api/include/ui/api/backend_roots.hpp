// Roots the backend's certificate may also chain to, besides the system's:
// a private backend's CA (the local trial's), given as a PEM file in the
// user's own settings folder, which only that user can write.
#pragma once

#include <QString>

namespace tarnix::ui {

// The file the application reads at start: "backend_roots.pem" in the
// application's settings folder (~/.config/tarnix).
QString backendRootsFile();

// Adds the certificates of a PEM file to the roots of every later TLS
// connection of this process; false (and nothing added) when the file is
// missing or holds no certificate.
bool addBackendRoots(const QString& pemFile);

}  // namespace tarnix::ui
