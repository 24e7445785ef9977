/*
 * Reads typed values out of a JSON object and remembers the first problem found. The getters go
 * through KeyReader::find, which checks presence and type; after a failure it returns null for
 * every further key, so the getters hand out empty defaults. A record reader can therefore fill
 * all its fields without checking each one, as long as it ends with finish.
 */
#include "ui/api/records/json_keys.hpp"

#include <limits>

namespace tarnix::ui {

namespace {

// Int means a whole number that fits std::int64_t. A float such as 3.0 is refused, and so is
// 9223372036854775808, one above the maximum.
bool has_kind(const nlohmann::json& value, JsonKind kind) {
  switch (kind) {
    case JsonKind::Int:
      // nlohmann keeps non-negative integers unsigned; those above the signed
      // range do not fit the 64-bit fields.
      if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      }
      return value.is_number_integer();
    case JsonKind::Text:
      return value.is_string();
    case JsonKind::Bool:
      return value.is_boolean();
    case JsonKind::List:
      return value.is_array();
    case JsonKind::Object:
      return value.is_object();
  }
  return false;
}

std::string_view kind_problem(JsonKind kind) {
  switch (kind) {
    case JsonKind::Int:
      return "not an int";
    case JsonKind::Text:
      return "not a text";
    case JsonKind::Bool:
      return "not a bool";
    case JsonKind::List:
      return "not a list";
    case JsonKind::Object:
      return "not an object";
  }
  return "of another type";
}

// The static list lets requiredList return a reference that stays valid after a failure.
const nlohmann::json& empty_list() {
  static const nlohmann::json list = nlohmann::json::array();
  return list;
}

const nlohmann::json& empty_object() {
  static const nlohmann::json object = nlohmann::json::object();
  return object;
}

}  // namespace

// Anything but an object is swapped for an empty one, so later lookups have something to work on.
// The error is set at once, which keeps those lookups from reporting missing keys.
KeyReader::KeyReader(const nlohmann::json& value, std::string where)
    : object_(value.is_object() ? value : empty_object()), where_(std::move(where)) {
  if (!value.is_object()) {
    error_ = RecordError{false, where_.empty() ? "not an object" : where_ + ": not an object"};
  }
}

// With where_ "goods" and key "id" this gives "goods.id"; at the top level it is the key alone.
std::string KeyReader::path(std::string_view key) const {
  if (where_.empty()) return std::string(key);
  std::string text = where_;
  text += '.';
  text += key;
  return text;
}

void KeyReader::fail(std::string where, std::string_view problem) {
  // The first failure wins; later ones would often be mere consequences of it.
  if (error_) return;
  where += ": ";
  where += problem;
  error_ = RecordError{false, std::move(where)};
}

const nlohmann::json* KeyReader::find(std::string_view key, JsonKind kind, Rule rule) {
  if (error_) return nullptr;
  auto it = object_.find(key);
  // A null value counts as absent for optional keys. For the other rules both fail, with different
  // messages.
  if (it == object_.end() || it->is_null()) {
    if (rule != Rule::Optional) fail(path(key), it == object_.end() ? "missing" : "null");
    return nullptr;
  }
  // Being optional excuses absence, not a wrong type: an optional int that holds a text fails the
  // record.
  if (!has_kind(*it, kind)) {
    fail(path(key), kind_problem(kind));
    return nullptr;
  }
  return &*it;
}

// The 0 after a failure looks like a real value, so the result must not be used before finish has
// been asked. The same goes for the empty defaults of the other required getters.
std::int64_t KeyReader::requiredInt(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Int, Rule::Required);
  return value != nullptr ? value->get<std::int64_t>() : 0;
}

std::string KeyReader::requiredText(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Text, Rule::Required);
  return value != nullptr ? value->get<std::string>() : std::string();
}

bool KeyReader::requiredBool(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Bool, Rule::Required);
  return value != nullptr && value->get<bool>();
}

const nlohmann::json& KeyReader::requiredList(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::List, Rule::Required);
  return value != nullptr ? *value : empty_list();
}

const nlohmann::json& KeyReader::requiredObject(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Object, Rule::Required);
  return value != nullptr ? *value : empty_object();
}

// Applies the rules of a required key but discards the value, for fields the program does not
// keep.
void KeyReader::checked(std::string_view key, JsonKind kind) {
  find(key, kind, Rule::Checked);
}

// nullopt stands for an absent key and for a failure alike; only the recorded error tells them
// apart.
std::optional<std::int64_t> KeyReader::optionalInt(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Int, Rule::Optional);
  if (value == nullptr) return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<std::string> KeyReader::optionalText(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Text, Rule::Optional);
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> KeyReader::optionalBool(std::string_view key) {
  const nlohmann::json* value = find(key, JsonKind::Bool, Rule::Optional);
  if (value == nullptr) return std::nullopt;
  return value->get<bool>();
}

// Returns null for an absent list, not an empty one, so callers must test the pointer.
const nlohmann::json* KeyReader::optionalList(std::string_view key) {
  return find(key, JsonKind::List, Rule::Optional);
}

const nlohmann::json* KeyReader::optionalObject(std::string_view key) {
  return find(key, JsonKind::Object, Rule::Optional);
}

std::vector<std::string> KeyReader::optionalTextList(std::string_view key) {
  std::vector<std::string> texts;
  const nlohmann::json* list = find(key, JsonKind::List, Rule::Optional);
  if (list == nullptr) return texts;
  texts.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& element = (*list)[i];
    if (!element.is_string()) {
      // Names the element at fault, as in "names[2]: not a text", and gives up the texts gathered
      // so far.
      fail(path(key) + "[" + std::to_string(i) + "]", "not a text");
      return {};
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace tarnix::ui
