// The pages' own images ("assets/images/head.png", the connect buttons ...),
// compiled in as Qt resources beside the application's other assets.
#pragma once

#include <QPixmap>
#include <QString>
#include <optional>
#include <string_view>

namespace tarnix::ui {

// The resource path of an asset ("assets/..."), with the pages' resources
// registered.
QString pageAssetPath(std::string_view path);
QPixmap pageAssetPixmap(std::string_view path);
// An asset's text, decoded as UTF-8; none when it cannot be read.
std::optional<QString> loadAssetText(std::string_view path);

}  // namespace tarnix::ui
