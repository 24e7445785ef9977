#include "ui/pages/page_assets.hpp"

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

}  // namespace tarnix::ui
