#include "ui/i18n/asset_path.hpp"

#include <QtGlobal>

// The resources live in a static library, whose registration the linker may
// drop unless something names it; Q_INIT_RESOURCE names it and registers it.
static void registerAssetResources() {
  Q_INIT_RESOURCE(assets);
}

namespace tarnix::ui {

QString assetPath(std::string_view path) {
  static const bool registered = (registerAssetResources(), true);
  (void)registered;
  const QString text = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  if (path.starts_with("assets/")) return QStringLiteral(":/") + text;
  return text;
}

}  // namespace tarnix::ui
