/*
 * Reads the proxy lines a user may choose from, shared nodes and special lines, and writes them
 * back as JSON. Both kinds can be turned into a ConnectRequest, which gives them one common shape
 * with a tag and a type telling which kind it was. Optional numbers stay optional from reading to
 * writing, so an absent limit is not turned into a 0.
 */
#include "ui/api/records/lines.hpp"

#include <QByteArray>

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

namespace {

// Empty parts are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". An empty text
// gives no features instead of a single empty one.
std::vector<std::string> split_features(const std::string& text) {
  std::vector<std::string> features;
  if (text.empty()) return features;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // For the last part comma is npos; the count is then larger than what remains, and substr
    // stops at the end of the text.
    features.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return features;
}

// Undoes split_features, with commas only between the parts. A feature that itself holds a comma
// would come back as two.
std::string join_features(const std::vector<std::string>& features) {
  std::string text;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) text += ',';
    text += features[i];
  }
  return text;
}

}  // namespace

RecordResult<SharedNode> readSharedNode(const nlohmann::json& value) {
  KeyReader keys(value);
  SharedNode node;
  node.id = keys.requiredInt("id");
  node.node_name = keys.requiredText("node_name");
  node.country = keys.requiredText("country");
  node.nodetype = keys.requiredText("nodetype");
  node.settings = keys.requiredText("settings");
  node.ratelimit = keys.optionalInt("ratelimit");
  node.bandwidth = keys.requiredInt("bandwidth");
  node.bear = keys.requiredInt("bear");
  // A missing, null or empty feature text ends up as an empty list.
  node.feature = split_features(keys.optionalText("feature").value_or(""));
  return keys.finish(std::move(node));
}

RecordResult<SpecialLine> readSpecialLine(const nlohmann::json& value) {
  KeyReader keys(value);
  SpecialLine line;
  line.id = keys.requiredInt("id");
  line.package_name = keys.requiredText("package_name");
  line.country = keys.requiredText("country");
  // A missing addr or node_name is read as an empty text, and specialLineToJson then writes it as
  // such, so absence does not survive a round trip.
  line.addr = keys.optionalText("addr").value_or("");
  line.settings = keys.requiredText("settings");
  line.ratelimit = keys.optionalInt("ratelimit");
  line.bandwidth = keys.requiredInt("bandwidth");
  line.status = keys.requiredInt("status");
  line.remain = keys.requiredInt("remain");
  line.node_name = keys.optionalText("node_name").value_or("");
  return keys.finish(std::move(line));
}

RecordResult<NodeList> readNodeList(const nlohmann::json& value) {
  KeyReader keys(value);
  NodeList list;
  list.share_node = keys.requiredRecordList<SharedNode>("share_node", readSharedNode);
  list.special_node = keys.optionalRecordList<SpecialLine>("special_node", readSpecialLine);
  // -1 marks a missing quick_node; a 0 from the backend is kept as 0.
  list.quick_node = keys.optionalInt("quick_node").value_or(-1);
  return keys.finish(std::move(list));
}

nlohmann::ordered_json sharedNodeToJson(const SharedNode& node) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = node.id;
  json["node_name"] = node.node_name;
  json["country"] = node.country;
  json["nodetype"] = node.nodetype;
  json["settings"] = node.settings;
  // A present limit is written whatever its value, even 0, while connectRequestToJson drops limits
  // that are not positive.
  if (node.ratelimit) json["ratelimit"] = *node.ratelimit;
  json["bandwidth"] = node.bandwidth;
  json["bear"] = node.bear;
  json["feature"] = join_features(node.feature);
  return json;
}

nlohmann::ordered_json specialLineToJson(const SpecialLine& line) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = line.id;
  json["package_name"] = line.package_name;
  json["country"] = line.country;
  json["addr"] = line.addr;
  json["settings"] = line.settings;
  if (line.ratelimit) json["ratelimit"] = *line.ratelimit;
  json["bandwidth"] = line.bandwidth;
  json["status"] = line.status;
  json["remain"] = line.remain;
  json["node_name"] = line.node_name;
  return json;
}

std::string sharedNodeTag(std::int64_t id) {
  return "s_" + std::to_string(id);
}

std::string specialLineTag(std::int64_t id) {
  return "p_" + std::to_string(id);
}

ConnectRequest connectRequestFromShared(const SharedNode& node) {
  // The values are matched to the fields by position, so reordering the fields of ConnectRequest
  // would silently swap texts such as the name and the country.
  return ConnectRequest{node.id,        sharedNodeTag(node.id), node.settings, "share",
                        node.node_name, node.country,           node.ratelimit};
}

ConnectRequest connectRequestFromSpecial(const SpecialLine& line) {
  // The request's name is package_name; the line's node_name, which may be empty, is not carried
  // over.
  return ConnectRequest{line.id,       specialLineTag(line.id), line.settings,
                        "special",     line.package_name,       line.country,
                        line.ratelimit};
}

nlohmann::ordered_json connectRequestToJson(const ConnectRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = request.id;
  json["tag"] = request.tag;
  json["settings"] = request.settings;
  json["type"] = request.type;
  json["name"] = request.name;
  json["contry"] = request.contry;
  // No limit, or a limit of 0 or less, is sent as no key at all.
  if (request.ratelimit && *request.ratelimit > 0) json["ratelimit"] = *request.ratelimit;
  return json;
}

std::string encodeLineParam(std::string_view text) {
  // The explicit size means the view needs no terminating zero, and zero bytes inside the text are
  // encoded too. The result uses the standard alphabet with padding: "a" becomes "YQ==".
  QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  return bytes.toBase64().toStdString();
}

}  // namespace tarnix::ui
