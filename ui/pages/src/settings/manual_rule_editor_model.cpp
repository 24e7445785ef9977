/*
 * Holds the input text and the loaded rules between the editor widgets and the rule file. Each
 * change goes to the file first and the rules are then read back, so the list follows the disk; a
 * failed change emits a notice and leaves the list alone.
 */
#include "ui/pages/rule_editor_page.hpp"

namespace tarnix::ui {

ManualRuleEditorModel::ManualRuleEditorModel(std::string rulePath, QObject* parent)
    : QObject(parent), path_(std::move(rulePath)) {}

void ManualRuleEditorModel::reload() {
  rules_ = loadManualRules(path_);
  emit rulesChanged();
}

void ManualRuleEditorModel::setInput(const QString& text) {
  if (text == input_) return;
  input_ = text;
  emit inputChanged();
}

std::optional<std::string> ManualRuleEditorModel::validateRuleInput(RulePolicyWord policy) {
  const std::string text = input_.toStdString();
  setInput(QString());
  auto line = ruleLineFromInput(text, policy);
  if (line) return std::move(*line);
  // Empty input ends silently. Blanks alone are not Empty: they fail as neither domain nor network
  // and raise the notice.
  if (line.error() != RuleInputError::Empty)
    emit notice({PageNotice::Kind::Error, rule_texts::kInvalidInput, true});
  return std::nullopt;
}

void ManualRuleEditorModel::addRule(const std::string& line) {
  finishChange(appendManualRule(path_, line));
}

void ManualRuleEditorModel::deleteRule(const std::string& value) {
  finishChange(deleteManualRule(path_, value));
}

void ManualRuleEditorModel::finishChange(bool ok) {
  if (!ok) {
    emit notice({PageNotice::Kind::Error, rule_texts::kFailed});
    return;
  }
  emit notice({PageNotice::Kind::Success, rule_texts::kEditSuccess});
  reload();
}

}  // namespace tarnix::ui
