// The user's own rule file: listed, appended to and rewritten without a rule.
// Every change replaces the whole file through a temporary file in the same
// folder (writeTextFile), so the core never reads a half-written rule file.
#include <QFile>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/utf8.hpp"
#include "ui/pages/rule_editor_page.hpp"
#include "ui/state/core_config.hpp"
#include "ui/state/rule_files.hpp"

namespace tarnix::ui {
namespace {

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::optional<std::string> readBytes(const std::string& path) {
  QFile file(QFile::decodeName(path.c_str()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes.toStdString();
}

// The file's lines, each without its LF and a CR before it; a line break at
// the very end makes no empty last line. Nothing when the file cannot be read
// as UTF-8 text.
std::optional<std::vector<std::string>> readLines(const std::string& path) {
  const auto text = readBytes(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

bool replaceFile(const std::string& path, const std::string& content) {
  if (!writeTextFile(path, content, true)) return false;
  noteRulesChanged();
  return true;
}

}  // namespace

std::string manualRuleFilePath() {
  return aclDirPath() + std::string(kManualRuleName);
}

std::vector<std::string> loadManualRules(const std::string& path) {
  std::vector<std::string> rules;
  if (!exists(path)) return rules;
  const auto lines = readLines(path);
  if (!lines) return rules;
  for (const auto& line : *lines)
    if (hasThreeFields(line)) rules.push_back(line);
  return rules;
}

bool appendManualRule(const std::string& path, std::string_view line) {
  if (!exists(path)) return false;
  auto content = readBytes(path);
  if (!content) return false;
  content->append("\n").append(line);
  return replaceFile(path, *content);
}

bool deleteManualRule(const std::string& path, std::string_view value) {
  if (!exists(path)) return false;
  const auto lines = readLines(path);
  if (!lines) return false;
  // Every listed rule with this value goes: the list tells rules apart by
  // their value alone, and the deleted row must not come back after the
  // reload. Every other line stays as it was.
  std::string content;
  bool first = true;
  for (const auto& line : *lines) {
    if (hasThreeFields(line) && ruleFields(line)[1] == value) continue;
    if (!first) content += '\n';
    content += line;
    first = false;
  }
  return replaceFile(path, content);
}

}  // namespace tarnix::ui
