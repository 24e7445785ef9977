#include "ui/pages/page_assets.hpp"

#include <QFile>
#include <QtGlobal>

#include "ui/i18n/asset_path.hpp"

// The resources live in a static library: naming them keeps the linker from
// dropping their registration.
static void registerPageResources() {
  Q_INIT_RESOURCE(pages);
}

namespace tarnix::ui {

QString pageAssetPath(std::string_view path) {
  static const bool registered = (registerPageResources(), true);
  (void)registered;
  return assetPath(path);
}

QPixmap pageAssetPixmap(std::string_view path) {
  return QPixmap(pageAssetPath(path));
}

std::optional<QString> loadAssetText(std::string_view path) {
  QFile file(pageAssetPath(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll());
}

}  // namespace tarnix::ui
