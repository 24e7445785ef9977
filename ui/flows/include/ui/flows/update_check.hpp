// The update check after each login: a forced dialog when this version is
// older than the oldest the backend still supports, else an optional one the
// user may postpone or skip. Both lead to the download address, which is
// opened only when it is an https address.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <functional>
#include <string>

#include "ui/api/records/site_settings.hpp"
#include "ui/app/page_context.hpp"

class QPushButton;

namespace tarnix::ui {

// Opens a web address with the desktop's default handler; the pages pass
// platformRequests().openUrl, tests a recorder.
using OpenUrl = std::function<void(const std::string& url)>;

// -1, 0 or 1: dotted decimal parts compared in order, a missing part or one
// that is no number counting as 0.
int compareVersions(const std::string& a, const std::string& b);

enum class UpdateOffer { None, Optional, Forced };

// What the check offers for this version and the stored skip.
UpdateOffer updateOffer(const std::string& appVersion, const std::optional<VersionInfo>& version,
                        const std::optional<std::string>& skipped);

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  UpdateDialog(QWidget* parent, const AppLocalizations& texts, const VersionInfo& version,
               bool forced, const std::string& webSite, OpenUrl openUrl);

  QPushButton* laterButton() const { return later_; }  // null when forced
  QPushButton* skipButton() const { return skip_; }    // null when forced
  QPushButton* upgradeButton() const { return upgrade_; }

 protected:
  void reject() override;

 private:
  bool forced_;
  QPushButton* later_ = nullptr;
  QPushButton* skip_ = nullptr;
  QPushButton* upgrade_ = nullptr;
};

// Runs once between two logins (the settings store's flag); opens the dialog
// on `page` while it is still shown.
QCoro::Task<void> checkForUpdateDesktop(QWidget* page, PageContext& context, OpenUrl openUrl);
// The phone home's check: the same one.
inline QCoro::Task<void> checkForUpdatePhone(QWidget* page, PageContext& context, OpenUrl openUrl) {
  return checkForUpdateDesktop(page, context, std::move(openUrl));
}

}  // namespace tarnix::ui
