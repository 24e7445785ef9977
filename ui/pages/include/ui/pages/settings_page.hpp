// The settings page ("/settings"): the default proxy mode, a DNS preset and
// the user's own proxy rules. Choices are written to the preferences at once;
// the proxy mode also goes into the running core configuration, the DNS
// preset only at the next start.
#pragma once

#include <QObject>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ui/api/records/enums.hpp"
#include "ui/i18n/tr.hpp"
#include "ui/pages/rule_editor_page.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;

namespace tarnix::ui {

class AppLocalizations;
class SettingsStore;
struct PageContext;
struct RouteParams;

inline constexpr std::string_view kSettingsLocation = "/settings";

namespace settings_texts {
inline constexpr Tr kTitle{"Setting", "设置"};
inline constexpr Tr kDefaultProxyMode{"Default Proxy Model", "默认代理模式"};
inline constexpr Tr kDns{"DNS", "DNS"};
}  // namespace settings_texts

struct ProxyModeOption {
  ProxyMode mode;
  Tr title;
  Tr description;
};

// The rows of the default proxy mode, in order. DIRECT has none.
inline constexpr std::array kProxyModeOptions{
    ProxyModeOption{ProxyMode::GLOBAL_PROXY,
                    {"Global Proxy", "全局代理"},
                    {"All data is accessed through a proxy, and the data usage is relatively high.",
                     "所有的数据都通过代理方式访问,流量消耗最快"}},
    ProxyModeOption{ProxyMode::AUTO_WHITE,
                    {"Branch Base Rule", "智能分流-白名单"},
                    {"Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.",
                     "根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性"}},
    ProxyModeOption{
        ProxyMode::AUTO_DNS,
        {"Branch Base DNS", "智能分流-DNS"},
        {"DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.",
         "根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小"}},
};

struct DnsOption {
  std::string_view key;  // the stored preset key
  Tr provider;
};

// The entries of the DNS field, in order.
inline constexpr std::array kDnsOptions{
    DnsOption{"ali", {"Alibaba", "阿里"}},
    DnsOption{"tencent", {"DNSPod", "DNSPod"}},
    DnsOption{"baidu", {"Baidu", "Baidu"}},
    DnsOption{"qihoo", {"360", "360"}},
    DnsOption{"cloudflare", {"CloudFlare", "CloudFlare"}},
};

// "Alibaba:223.5.5.5": the provider and the preset's plain resolver address.
QString dnsOptionLabel(const AppLocalizations& texts, const DnsOption& option);

// The page's state and its answers to the user's choices.
class SettingsPageModel : public QObject {
  Q_OBJECT

 public:
  // Reads the stored DNS preset key.
  explicit SettingsPageModel(SettingsStore& settings, QObject* parent = nullptr);

  // The running configuration's proxy mode.
  ProxyMode proxyMode() const;
  // Stores the mode and sets it in the configuration (the store notifies).
  // Nothing goes to the service.
  void onDefaultProxyModeChosen(ProxyMode mode);

  // The stored preset key; none when none was stored.
  const std::optional<std::string>& selectedDnsKey() const { return selectedDnsKey_; }
  const std::string& dnsFieldText() const { return dnsFieldText_; }
  // Stores a key other than the selected one and tells the user it takes
  // effect at the next start; the same key again does nothing.
  void onDnsPresetChosen(const std::string& key);

 signals:
  // The configuration's proxy mode may have changed.
  void proxyModeChanged();
  void dnsChanged();
  void notice(const tarnix::ui::PageNotice& notice);

 private:
  SettingsStore& settings_;
  std::optional<std::string> selectedDnsKey_;
  std::string dnsFieldText_;
};

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(PageContext& context, std::string ruleFilePath, QWidget* parent = nullptr);

  SettingsPageModel& model() { return *model_; }
  ManualRuleEditorModel& ruleModel() { return *ruleModel_; }
  // The radio button of a mode; null for DIRECT.
  QAbstractButton* proxyModeButton(ProxyMode mode) const;
  QComboBox* dnsField() const { return dnsField_; }
  ManualRuleEditor* ruleEditor() const { return ruleEditor_; }
  QAbstractButton* backButton() const { return back_; }

 private:
  void showProxyMode();
  void showDnsKey();
  void showNotice(const PageNotice& notice);

  PageContext& context_;
  SettingsPageModel* model_;
  ManualRuleEditorModel* ruleModel_;
  QAbstractButton* back_ = nullptr;
  QButtonGroup* proxyModes_ = nullptr;
  QComboBox* dnsField_ = nullptr;
  ManualRuleEditor* ruleEditor_ = nullptr;
};

// The route's page factory, with the rule file of the acl folder.
QWidget* buildSettingsPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
