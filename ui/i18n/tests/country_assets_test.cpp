/*
 * Checks that the country table and the compiled-in images agree, going from a code through its
 * flag path to the resource. It needs the real resources linked in.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include "ui/i18n/asset_path.hpp"
#include "ui/i18n/country_table.hpp"

namespace tarnix::ui {
namespace {

TEST(AssetPath, MapsAssetNamesToResources) {
  EXPECT_EQ(assetPath("assets/images/country/us.png"), ":/assets/images/country/us.png");
  EXPECT_EQ(assetPath("assets/doc/agreement.md"), ":/assets/doc/agreement.md");
  EXPECT_EQ(assetPath("/tmp/x.png"), "/tmp/x.png");
  // The slash belongs to the prefix, so a name that merely begins with "assets" is left alone.
  EXPECT_EQ(assetPath("assetsx/y"), "assetsx/y");
}

TEST(CountryAssets, EveryFlagAndTheDefaultLoadAsImages) {
  int flags = 0;
  for (const CountryEntry& entry : CountryTable::get().entries()) {
    const QString path = assetPath(countryFlagAsset(entry.code));
    if (!entry.hasFlag) {
      EXPECT_EQ(path, ":/assets/images/country/default.png") << entry.code;
      // The reverse check: an image present for a country marked as having none fails here.
      const QString own = assetPath("assets/images/country/" + std::string(entry.code) + ".png");
      EXPECT_FALSE(QFile::exists(own)) << entry.code;
      continue;
    }
    ++flags;
    const QImage image(path);
    EXPECT_FALSE(image.isNull()) << path.toStdString();
  }
  // 112 entries less the four without a flag.
  EXPECT_EQ(flags, 108);
  EXPECT_FALSE(QImage(assetPath("assets/images/country/default.png")).isNull());
}

}  // namespace
}  // namespace tarnix::ui
