// The user's own routing rules: the rule file "acl_manual.conf" in the acl
// folder, which the core reads with the other rule files. The editor lists
// its rules, adds one for a domain or an IP network with a policy, and
// deletes rules; it is the last section of the settings page. Changes take
// effect when the core next loads the rule files.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/i18n/tr.hpp"

class QButtonGroup;
class QLineEdit;
class QVBoxLayout;

namespace tarnix::ui {

struct PageContext;

namespace rule_texts {
inline constexpr Tr kTitle{"Edit Proxy Rule", "编辑代理规则"};
inline constexpr Tr kNote{
    "Note: Custom proxy rules only take effect in the smart routing proxy mode.",
    "提示:自定义的代理规则，仅在智能分流的代理模式下有效果"};
inline constexpr Tr kLoading{"Loading...", "正在加载。。。"};
inline constexpr Tr kAddRule{"Add Rule", "添加规则"};
inline constexpr Tr kProxy{"Proxy", "代理访问"};
inline constexpr Tr kDirect{"Direct", "不经代理"};
inline constexpr Tr kReject{"Reject", "禁止访问"};
inline constexpr Tr kDomain{"Domain", "域名"};
inline constexpr Tr kInputHint{"please input domain", "请输入域名或ip段"};
inline constexpr Tr kRuleType{"Proxy Rule Type", "分流类型"};
inline constexpr Tr kOk{"Ok", "确定"};
inline constexpr Tr kCancel{"Cancle", "取消"};
inline constexpr Tr kInvalidInput{"please input valid domain", "请输入有效的域名或者ip网络端"};
inline constexpr Tr kEditSuccess{"Edit successful. It will take effect after restarting the app.",
                                 "修改成功，需重启app后生效"};
inline constexpr Tr kFailed{"Failed", "失败"};
}  // namespace rule_texts

// The policy of a rule line as the editor writes it.
enum class RulePolicyWord { PROXY, DIRECT, REJECT };
std::string_view ruleWord(RulePolicyWord policy);  // "PROXY", "DIRECT", "REJECT"

// Dotted quad of decimal octets 0..255, no leading zeros, no "/".
bool isIpv4Address(std::string_view text);
// Hex groups separated by ":", 2 to 8 groups, "::" at most once, no "/"; a
// zone after "%" is not tested.
bool isIpv6Address(std::string_view text);
// Address "/" decimal prefix 0..32 (0..128 for IPv6).
bool isIpv4Cidr(std::string_view text);
bool isIpv6Cidr(std::string_view text);

// The host name of a name or URL ("https://user@www.example.com:8080/x" gives
// "www.example.com"), when it is a valid domain; letter case is kept.
std::optional<std::string> extractRuleDomain(std::string_view text);
// A network as typed, or an address with "/32" or "/128" added.
std::optional<std::string> normalizeIpTarget(std::string_view text);

// Whether a file line splits at "," into exactly three fields (a listed rule).
bool hasThreeFields(std::string_view line);
// The fields of a line split at ",", untrimmed.
std::vector<std::string_view> ruleFields(std::string_view line);

// Whether the core's rule reader takes the line as the rule it says (it skips
// a line it cannot read without a word).
bool coreReadsRuleLine(std::string_view line);

enum class RuleInputError {
  Empty,               // nothing typed: the dialog closes without a word
  NotDomainOrNetwork,  // neither a domain nor an IP address or network
  NotReadByCore,       // looks like one, but the core would skip the line
};

// The rule line for the dialog's input: "DOMAIN-SUFFIX,<domain>,<policy>" or
// "IP-CIDR,<network>,<policy>". The input is trimmed of white space first.
std::expected<std::string, RuleInputError> ruleLineFromInput(std::string_view input,
                                                             RulePolicyWord policy);

// The rule file in the acl folder.
std::string manualRuleFilePath();
// The listed rules (lines of three fields, unchanged) in file order; empty
// when the file is missing or is not UTF-8 text.
std::vector<std::string> loadManualRules(const std::string& path);
// Adds "\n" + line at the end. False when the file is missing or any read or
// write fails. The file is replaced atomically.
bool appendManualRule(const std::string& path, std::string_view line);
// Drops the listed rules whose value (second field) is `value` and rewrites
// the other lines joined by "\n". False as for appendManualRule.
bool deleteManualRule(const std::string& path, std::string_view value);

// A message for the page's overlay.
struct PageNotice {
  enum class Kind { Success, Error };
  Kind kind;
  Tr text;
  bool closeOnTap = false;
};

// The editor's state: the listed rules, the settings page's rule input field,
// and the outcome of each change as a notice.
class ManualRuleEditorModel : public QObject {
  Q_OBJECT

 public:
  explicit ManualRuleEditorModel(std::string rulePath, QObject* parent = nullptr);

  // Nothing until the first load.
  const std::optional<std::vector<std::string>>& rules() const { return rules_; }
  void reload();

  const QString& input() const { return input_; }
  void setInput(const QString& text);

  // The dialog's Ok: takes the input and clears it; the rule line, or nothing
  // (with an error notice when the input was not empty).
  std::optional<std::string> validateRuleInput(RulePolicyWord policy);
  // The dialog's Cancle: clears the input.
  void cancelInput() { setInput(QString()); }

  // Appends or deletes, then a notice and (after success) a reload.
  void addRule(const std::string& line);
  void deleteRule(const std::string& value);

 signals:
  void rulesChanged();
  void inputChanged();
  void notice(const tarnix::ui::PageNotice& notice);

 private:
  void finishChange(bool ok);

  std::string path_;
  std::optional<std::vector<std::string>> rules_;
  QString input_;
};

// The add-rule dialog: the input field and the policy. It closes with a
// rule line (accepted) or with none.
class AddRuleDialog : public QDialog {
  Q_OBJECT

 public:
  AddRuleDialog(const PageContext& context, ManualRuleEditorModel& model, QWidget* parent);

  const std::optional<std::string>& line() const { return line_; }
  QLineEdit* inputField() const { return input_; }
  void choosePolicy(RulePolicyWord policy);
  void ok();
  void cancel();

 private:
  ManualRuleEditorModel& model_;
  QLineEdit* input_ = nullptr;
  QButtonGroup* policies_ = nullptr;
  std::optional<std::string> line_;
};

// The editor section of the settings page.
class ManualRuleEditor : public QWidget {
  Q_OBJECT

 public:
  ManualRuleEditor(const PageContext& context, ManualRuleEditorModel& model,
                   QWidget* parent = nullptr);

  // The dialog while it is open.
  AddRuleDialog* dialog() const { return dialog_.data(); }
  void onAddRule();
  void onDeleteRule(const std::string& value);

 private:
  void rebuild();

  const PageContext& context_;
  ManualRuleEditorModel& model_;
  QVBoxLayout* list_ = nullptr;
  QPointer<AddRuleDialog> dialog_;
};

}  // namespace tarnix::ui
