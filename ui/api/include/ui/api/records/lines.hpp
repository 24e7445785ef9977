// The lines a user can connect to: shared nodes, the user's dedicated lines,
// the node list that carries both, and the outbound request built from a line.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

// A line shared by all users; its tag is "s_" + id.
struct SharedNode {
  std::int64_t id = 0;
  std::string node_name;
  std::string country;   // two-letter country code
  std::string nodetype;  // group name of the line list
  std::string settings;  // outbound settings, handed to the service unchanged
  std::optional<std::int64_t> ratelimit;
  std::int64_t bandwidth = 0;
  std::int64_t bear = 0;             // kept only to be written back
  std::vector<std::string> feature;  // "feature" split at ","
};

// A dedicated line bought by the user; its tag is "p_" + id.
struct SpecialLine {
  std::int64_t id = 0;
  std::string package_name;  // shown as the line's name
  std::string country;
  std::string addr;  // exit address
  std::string settings;
  std::optional<std::int64_t> ratelimit;
  std::int64_t bandwidth = 0;
  std::int64_t status = 0;  // 0: under repair
  std::int64_t remain = 0;  // days left
  std::string node_name;    // the user's remark
};

struct NodeList {
  std::vector<SharedNode> share_node;
  std::vector<SpecialLine> special_node;
  std::int64_t quick_node = -1;  // shared node id of quick connect
};

// The outbound record the connect flow hands to the service as JSON text.
struct ConnectRequest {
  std::int64_t id = 0;
  std::string tag;
  std::string settings;
  std::string type;  // "share" or "special"
  std::string name;
  std::string contry;  // spelt as the service reads it
  std::optional<std::int64_t> ratelimit;
};

RecordResult<SharedNode> readSharedNode(const nlohmann::json& value);
RecordResult<SpecialLine> readSpecialLine(const nlohmann::json& value);
RecordResult<NodeList> readNodeList(const nlohmann::json& value);

// "ratelimit" is written only when it is set; "feature" as the features joined with ",".
nlohmann::ordered_json sharedNodeToJson(const SharedNode& node);
// "ratelimit" is written only when it is set.
nlohmann::ordered_json specialLineToJson(const SpecialLine& line);

std::string sharedNodeTag(std::int64_t id);   // "s_" + id
std::string specialLineTag(std::int64_t id);  // "p_" + id

ConnectRequest connectRequestFromShared(const SharedNode& node);
ConnectRequest connectRequestFromSpecial(const SpecialLine& line);
// "ratelimit" is written only when it is set and greater than 0.
nlohmann::ordered_json connectRequestToJson(const ConnectRequest& request);

// Standard base64 (with padding) of the text's UTF-8 bytes: how a page hands a
// record's JSON text to the page it opens.
std::string encodeLineParam(std::string_view text);

}  // namespace tarnix::ui
