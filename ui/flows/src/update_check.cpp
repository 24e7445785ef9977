/*
 * Offers a newer version to the user at most once per settings store, either as a choice or as a
 * demand when the running version is below the supported minimum. checkForUpdateDesktop passes the
 * site's version data, the running version and the skipped version to updateOffer, waits for the
 * page to be drawn, and then opens an UpdateDialog. Pressing skip writes the version to the
 * preferences, where the next check reads it back.
 */
#include "ui/flows/update_check.hpp"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <charconv>

#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNewVersionTitle{"New Version Available", "发现新版本"};
constexpr Tr kNewVersion{"New version", "新版本"};
constexpr Tr kRemindLater{"Remind Me Later", "下次提醒"};
constexpr Tr kSkipVersion{"Skip This Version", "跳过此版本"};
constexpr Tr kUpgradeNow{"Upgrade Now", "立刻升级"};
constexpr Tr kUpdateRequired{"Update Required", "版本已不再支持"};
constexpr Tr kTooOld{
    "Your current version is too old and is no longer supported. Please download the latest "
    "version from our official website:",
    "您当前的版本过旧，已不再支持使用，请前往官网下载最新版本："};

// Splits at dots and reads each part as a number; a part that is not wholly a number, is empty or
// overflows counts as 0. "1.10.x" gives 1, 10, 0, and an empty text gives a single 0.
std::vector<long long> versionParts(const std::string& text) {
  std::vector<long long> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view part(text.data() + start,
                                (dot == std::string::npos ? text.size() : dot) - start);
    long long value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) value = 0;
    parts.push_back(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Only an https address is handed to the browser: an update is never fetched
// in the clear.
void openDownload(const OpenUrl& openUrl, const std::string& url) {
  if (url.rfind("https://", 0) != 0) {
    logError("update address is not https: " + url);
    return;
  }
  openUrl(url);
}

}  // namespace

// Compares numerically, with missing parts as 0: 1.10 is above 1.9, and 1.2 equals 1.2.0.
int compareVersions(const std::string& a, const std::string& b) {
  const auto pa = versionParts(a), pb = versionParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

UpdateOffer updateOffer(const std::string& appVersion, const std::optional<VersionInfo>& version,
                        const std::optional<std::string>& skipped) {
  if (!version) return UpdateOffer::None;
  // Tested before the skipped version, so a skip cannot hide a forced update: at 1.4 with minimum
  // 1.5 the offer is Forced even if 2.0 was skipped.
  if (!version->min_version.empty() && compareVersions(appVersion, version->min_version) < 0)
    return UpdateOffer::Forced;
  if (version->version.empty() || compareVersions(appVersion, version->version) >= 0)
    return UpdateOffer::None;
  // Skipping 2.0 silences 2.0 and lower, while 2.1 is offered again.
  if (skipped && compareVersions(*skipped, version->version) >= 0) return UpdateOffer::None;
  return UpdateOffer::Optional;
}

UpdateDialog::UpdateDialog(QWidget* parent, const AppLocalizations& texts,
                           const VersionInfo& version, bool forced, const std::string& webSite,
                           OpenUrl openUrl)
    : QDialog(parent), forced_(forced) {
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(texts.qtext(forced ? kUpdateRequired : kNewVersionTitle), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);

  QString body = forced
                     ? texts.qtext(kTooOld) + "\n" + QString::fromStdString(webSite)
                     : texts.qtext(kNewVersion) + ": " + QString::fromStdString(version.version) +
                           "\n\n" + QString::fromStdString(version.note);
  auto* content = new QLabel(body, this);
  content->setWordWrap(true);
  // The note comes with the site settings; plain text keeps QLabel from reading it as markup.
  content->setTextFormat(Qt::PlainText);
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  if (parent != nullptr) {
    const QSize window = parent->window()->size();
    scroll->setMaximumHeight(window.height() / 2);
    // The product is taken before the integer division, as 8 / 10 alone would be 0: a window 390
    // wide allows 312, one of 400 or more 340.
    setMaximumWidth(window.width() >= 400 ? 340 : window.width() * 8 / 10);
  }
  layout->addWidget(scroll);

  auto* buttons = new QHBoxLayout();
  // Copied for the click handler, since version is a reference that may end before the button is
  // pressed.
  const std::string url = version.url;
  if (!forced) {
    later_ = new QPushButton(texts.qtext(kRemindLater), this);
    skip_ = new QPushButton(texts.qtext(kSkipVersion), this);
    connect(later_, &QPushButton::clicked, this, [this] { done(0); });
    const std::string skipped = version.version;
    connect(skip_, &QPushButton::clicked, this, [this, skipped] {
      Preferences::get().set_text("skip_update_version", skipped);
      done(0);
    });
    buttons->addWidget(later_);
    buttons->addWidget(skip_);
  }
  upgrade_ = new QPushButton(texts.qtext(kUpgradeNow), this);
  upgrade_->setDefault(true);
  connect(upgrade_, &QPushButton::clicked, this, [this, url, openUrl] {
    done(1);
    openDownload(openUrl, url);
  });
  buttons->addWidget(upgrade_);
  layout->addLayout(buttons);
}

// Qt sends Escape and the window's close button here; the dialog's own buttons call done, which
// bypasses it and so closes a forced dialog too.
void UpdateDialog::reject() {
  // The forced question cannot be dismissed; the optional one closes.
  if (!forced_) QDialog::reject();
}

QCoro::Task<void> checkForUpdateDesktop(QWidget* page, PageContext& context, OpenUrl openUrl) {
  SettingsStore& settings = context.settings;
  if (settings.updateChecked) co_return;
  // Set before the first wait, so a second call during it returns at once.
  settings.updateChecked = true;
  const auto& version = settings.site.version;
  const auto offer = updateOffer(AppGlobals::get().appVersion, version,
                                 Preferences::get().text("skip_update_version"));
  if (offer == UpdateOffer::None) co_return;
  QPointer<QWidget> shown(page);
  // After the frame being drawn.
  QTimer frame;
  frame.setSingleShot(true);
  frame.start(0);
  co_await qCoro(frame).waitForTimeout();
  // The page may have been deleted or hidden during the wait.
  if (!shown || !shown->isVisible()) co_return;
  auto* dialog = new UpdateDialog(shown, context.texts, *version, offer == UpdateOffer::Forced,
                                  settings.site.sys.web_side, std::move(openUrl));
  // open returns at once, so the dialog has to delete itself when closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace tarnix::ui
