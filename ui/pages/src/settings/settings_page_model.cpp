/*
 * Keeps the state behind the settings page and stores the user's choices. The proxy mode lives in
 * the shared settings store, while the selected DNS key is this model's own copy, loaded at
 * construction. The page is told of changes by signals without values and reads the state back
 * through the getters.
 */
#include "ui/app/stores.hpp"
#include "ui/i18n/app_localizations.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/state/core_config.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {

QString dnsOptionLabel(const AppLocalizations& texts, const DnsOption& option) {
  return texts.qtext(option.provider) + QLatin1Char(':') +
         QString::fromStdString(dnsPresetFor(option.key).bare);
}

SettingsPageModel::SettingsPageModel(SettingsStore& settings, QObject* parent)
    : QObject(parent), settings_(settings), selectedDnsKey_(loadDnsPref()) {
  // Every change of the store is forwarded, so listeners must accept the signal with the mode
  // unchanged.
  connect(&settings_, &SettingsStore::changed, this, &SettingsPageModel::proxyModeChanged);
}

ProxyMode SettingsPageModel::proxyMode() const {
  return settings_.config.ctl.proxy_mode;
}

void SettingsPageModel::onDefaultProxyModeChosen(ProxyMode mode) {
  saveProxyModePref(mode);
  settings_.config.ctl.proxy_mode = mode;
  settings_.notify();
}

// Each path emits dnsChanged, because the combo box already shows the clicked entry. If "a" is
// selected and saving "b" fails, the key stays "a" and the signal puts the field back to it.
void SettingsPageModel::onDnsPresetChosen(const std::string& key) {
  dnsFieldText_ = key;
  if (key.empty() || key == selectedDnsKey_) {
    emit dnsChanged();
    return;
  }
  // A preset that did not reach the preferences would be lost at the next
  // start: say so instead of reporting success.
  if (!saveDnsPref(key)) {
    emit dnsChanged();
    emit notice({PageNotice::Kind::Error, rule_texts::kFailed});
    return;
  }
  selectedDnsKey_ = key;
  emit dnsChanged();
  emit notice({PageNotice::Kind::Success, rule_texts::kEditSuccess});
}

}  // namespace tarnix::ui
