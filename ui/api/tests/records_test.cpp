// Reading every backend record: each family's required, checked and optional
// keys are driven from one table, the failures generated from the key list.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarnix/build_settings.hpp"
#include "ui/api/records/agent_report.hpp"
#include "ui/api/records/announcements.hpp"
#include "ui/api/records/empty_data.hpp"
#include "ui/api/records/json_keys.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/api/records/market.hpp"
#include "ui/api/records/orders.hpp"
#include "ui/api/records/site_settings.hpp"
#include "ui/api/records/tickets.hpp"
#include "ui/api/records/user.hpp"

namespace tarnix::ui {
namespace {

using nlohmann::json;

// The key test treats Required and Checked alike: an absent key must give "missing" and a null one
// "null". Optional is the one rule under which both are accepted. A value of the wrong type fails
// whichever rule the key has.
enum class Rule { Required, Checked, Optional };

// The path is used twice: pointer_of turns it into a JSON pointer for editing the sample, and the
// same text is expected at the start of the reader's failure. It must therefore be spelled exactly
// as the reader reports it, list index included.
struct Key {
  std::string path;  // "share_node[0].id"
  JsonKind kind;
  Rule rule;
};

// The failure text of a read, or nothing when it succeeded.
using ReadFn = std::function<std::optional<std::string>(const json&)>;

// Hides the record type, so that readers returning different records fit into one Family table.
// The record itself is dropped on success; the RecordValues tests look at field values instead.
template <class Record>
ReadFn erase(RecordReader<Record> read) {
  return [read](const json& value) -> std::optional<std::string> {
    RecordResult<Record> record = read(value);
    // Success is nullopt and failure is the text, so a test can compare one result against either
    // std::nullopt or the exact message.
    if (record) return std::nullopt;
    // No record failure is a format error: every one maps to unknownErr.
    EXPECT_FALSE(record.error().format) << record.error().text;
    return record.error().text;
  };
}

// Both '.' and '[' start a new pointer token and ']' is dropped, so "share_node[0].id" becomes
// "/share_node/0/id". The keys used here contain neither '/' nor '~', which a JSON pointer would
// need escaped.
json::json_pointer pointer_of(const std::string& path) {
  std::string text = "/";
  for (char c : path) {
    if (c == '.' || c == '[') {
      text += '/';
    } else if (c != ']') {
      text += c;
    }
  }
  return json::json_pointer(text);
}

// Gives the wording the readers use after the path. The key test joins the two, so a Text key
// "sys.email" holding a number is expected to fail with "sys.email: not a text". Changing a
// reader's wording means changing it here too.
std::string problem_of(JsonKind kind) {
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
  // Reached only for a value outside the enumeration. Leaving out a default case lets a compiler
  // that checks enumerations point out a kind that was added but not listed.
  return {};
}

// Values of other JSON types than `kind`; for an int also a number with a
// fraction and one above the signed 64-bit range.
std::vector<json> wrong_values(JsonKind kind) {
  switch (kind) {
    case JsonKind::Int:
      // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, and the ULL
      // suffix keeps it a positive unsigned number. The text "7" and the bool show that nothing is
      // converted to an int.
      return {json("7"), json(1.5), json(9223372036854775808ULL), json(true)};
    case JsonKind::Text:
      return {json(7), json::array()};
    case JsonKind::Bool:
      // Neither the word "true" nor the number 1 may pass for a bool.
      return {json("true"), json(1)};
    case JsonKind::List:
      return {json::object(), json("a,b")};
    case JsonKind::Object:
      // A text that looks like an object must stay a text and not be parsed. Null is in none of
      // these lists because a null member has a message of its own, which the key test checks
      // separately.
      return {json::array(), json("{}")};
  }
  return {};
}

// Takes the value by copy, so the shared sample stays whole for the next key. The path must exist
// and end in an object key, not in an index, because the last token is erased by name. For a
// top-level key such as "uid" the parent pointer is the root, so the key is erased from the value
// itself.
json without(json value, const std::string& path) {
  json::json_pointer ptr = pointer_of(path);
  value.at(ptr.parent_pointer()).erase(ptr.back());
  return value;
}

// Also works on a copy. Unlike without, the path may end in a list index, as in "backup[1]",
// because the pointer simply selects the element to overwrite. A member that does not exist yet
// would be created rather than reported.
json with(json value, const std::string& path, json replacement) {
  value[pointer_of(path)] = std::move(replacement);
  return value;
}

// The full sample must contain each path listed in keys, since the key test removes and replaces
// them one at a time. A key added to a reader needs both a sample value and a row.
struct Family {
  std::string name;
  ReadFn read;
  json full;
  std::vector<Key> keys;
};

// GoogleTest prints a parameter through this operator when a test fails. It has to stay in the
// namespace of Family to be found; without it the output would be a dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const Family& family) {
  return out << family.name;
}

// The samples are parsed while the program's globals are initialised, so malformed JSON here stops
// the program before a test runs. The "extra" key belongs to no row of kUserKeys and shows that
// unknown keys do not fail a read.
const json kUser = json::parse(R"({
  "uid": 42, "user_name": "u42", "nick_name": "Nick", "email": "a@b.c", "inviter": "INV1",
  "token": "tok", "role": 3, "money": 150, "flow": 1024000, "pflow": 2048, "time": 30,
  "agent": true, "extra": "ignored"})");

// The settings value is JSON packed into a text, so its inner quotes are escaped and the reader
// must accept it as Text, not Object. A ratelimit of 0 is deliberate: it lets a test tell a
// present zero from an absent key.
const json kSharedNode = json::parse(R"({
  "id": 7, "node_name": "Tokyo 1", "country": "JP", "nodetype": "Asia",
  "settings": "{\"server\":\"127.0.0.1\"}", "ratelimit": 0, "bandwidth": 1024000, "bear": 2,
  "feature": "fast,stable"})");

// Holds the optional keys addr, ratelimit and node_name as well, because a key can only be tested
// as absent or null if the sample has it to begin with.
const json kSpecialLine = json::parse(R"({
  "id": 9, "package_name": "Private HK", "country": "HK", "addr": "127.0.0.2",
  "settings": "{}", "ratelimit": 50, "bandwidth": 2048, "status": 1, "remain": 12,
  "node_name": "mine"})");

// The three control flags are the opposite of their defaults, so a reader that ignored this block
// would show up. Two backup entries are needed because a later test damages the second one to see
// its index in the failure.
const json kSiteSettings = json::parse(R"({
  "sys": {"email": "help@example.test", "telegram": "@help", "web_side": "https://example.test"},
  "version": {"os": "win", "version": "2.1.0", "note": "fixes", "url": "https://127.0.0.1/u",
              "md5": "abc", "min_version": "1.0.0"},
  "control": {"special_node_null_notice": true, "ios_pay": false, "risk_notify": true},
  "backup": ["https://127.0.0.1:1", "https://127.0.0.1:2"],
  "acl": {"url": "https://127.0.0.1/acl", "md5": "def"},
  "dns": {"secure": "doh://127.0.0.53:443#dns.test", "bare": "127.0.0.53"}})");

// Here features is a list of texts, while a shared node carries its feature key as one
// comma-separated text. "many lines" contains a space to show that an entry is kept whole.
const json kVip = json::parse(R"({"id": 1, "package_name": "VIP month", "node_count": 20,
  "device_limit": 3, "period": 30, "flow": 102400000, "price": 1999, "tag": "hot",
  "features": ["fast", "many lines"]})");
// An empty tag and an empty features list are present values, so this sample must still read
// successfully.
const json kTraffic = json::parse(R"({"flow": 10240000, "id": 2, "package_name": "10G",
  "price": 500, "tag": "", "features": []})");
const json kSpecial = json::parse(R"({"id": 3, "package_name": "HK line", "country": "HK",
  "bandwidth": 1024, "flow": 0, "price": 9900, "stock": 5, "device_limit": 2, "tag": "new",
  "features": ["fixed IP"]})");

const json kPurchase = json::parse(R"({"id": 1, "uid": 42, "created_at": "2024-03-07",
  "money": 1999, "package_name": "VIP", "status": "paid"})");
const json kCoupon = json::parse(R"({"id": 5, "name": "Welcome", "flow": 1024, "money": 0,
  "status": "open", "time": 30, "validity": "2024-12-31"})");
const json kAnnouncement = json::parse(R"({"id": 1, "title": "Hi", "content": "text",
  "created_at": "2024-03-07", "sort": 4})");
const json kTicket = json::parse(R"({"id": 8, "created_at": "2024-03-07", "title": "Slow",
  "form_data": "too slow", "status": "Waiting"})");

// Used both alone and as an element of a ticket's form_date list, which is why its key table is
// shared through prefixed.
const json kMessage = json::parse(R"({"created_at": "2024-03-07 09:05:02",
  "send_user_nick_name": "support", "rev_user_nick_name": "Nick", "content": "hello"})");

// Two reports are needed because the key table edits "reports[1]". A failure in the second element
// proves that the reader reports the real index and checks beyond the first entry.
json agent_report() {
  return json::parse(R"({
    "over_view": {"uid": 42, "slave_count": 3, "vip_count": 1, "pending_money": 100,
                  "scale": 10, "settle_type": 1},
    "today": {"new_slave": 1, "order": 2, "money": 300},
    "month": {"new_slave": 4, "order": 5, "money": 900},
    "reports": [{"id": 1, "uid": 42, "record_date": "2024-03-01", "new_slave": 1,
                 "total_slave": 3, "money": 100, "settle": false},
                {"id": 2, "uid": 42, "record_date": "2024-03-02", "new_slave": 0,
                 "total_slave": 3, "money": 0, "settle": true}]})");
}

// Moves a record's key table below a parent, so that "uid" with the prefix "user_info." becomes
// "user_info.uid". The prefix must bring its own trailing dot. The table arrives by copy, so the
// shared constant is not changed.
std::vector<Key> prefixed(const std::string& prefix, std::vector<Key> keys) {
  for (Key& key : keys)
    key.path = prefix + key.path;
  return keys;
}

// Joins the tables in the order given and does not remove duplicates; a path listed twice would
// just be tested twice.
std::vector<Key> concat(std::vector<std::vector<Key>> groups) {
  std::vector<Key> all;
  for (auto& group : groups)
    all.insert(all.end(), group.begin(), group.end());
  return all;
}

using K = JsonKind;
using R = Rule;

// These rows are used for UserRecord alone and again for the user_info member of LoginResult, so a
// change here alters the expectations for both.
const std::vector<Key> kUserKeys = {
    {"uid", K::Int, R::Required},        {"user_name", K::Text, R::Required},
    {"nick_name", K::Text, R::Required}, {"email", K::Text, R::Required},
    {"inviter", K::Text, R::Required},   {"token", K::Text, R::Required},
    {"role", K::Int, R::Required},       {"money", K::Int, R::Checked},
    {"flow", K::Int, R::Required},       {"pflow", K::Int, R::Required},
    {"time", K::Int, R::Required},       {"agent", K::Bool, R::Required}};

// ratelimit and feature may be absent or null, but a present ratelimit of the wrong type still
// fails. The same rows are applied to elements of share_node in NodeList.
const std::vector<Key> kSharedNodeKeys = {
    {"id", K::Int, R::Required},        {"node_name", K::Text, R::Required},
    {"country", K::Text, R::Required},  {"nodetype", K::Text, R::Required},
    {"settings", K::Text, R::Required}, {"ratelimit", K::Int, R::Optional},
    {"bandwidth", K::Int, R::Required}, {"bear", K::Int, R::Required},
    {"feature", K::Text, R::Optional}};

// Also applied to "special_node[0]". The list itself is optional in NodeList, yet an element that
// is present has to satisfy these rows in full.
const std::vector<Key> kSpecialLineKeys = {
    {"id", K::Int, R::Required},        {"package_name", K::Text, R::Required},
    {"country", K::Text, R::Required},  {"addr", K::Text, R::Optional},
    {"settings", K::Text, R::Required}, {"ratelimit", K::Int, R::Optional},
    {"bandwidth", K::Int, R::Required}, {"status", K::Int, R::Required},
    {"remain", K::Int, R::Required},    {"node_name", K::Text, R::Optional}};

// Shared by TicketMessage on its own and by the first element of form_date in TicketDetail.
const std::vector<Key> kMessageKeys = {{"created_at", K::Text, R::Required},
                                       {"send_user_nick_name", K::Text, R::Checked},
                                       {"rev_user_nick_name", K::Text, R::Required},
                                       {"content", K::Text, R::Required}};

// Builds one entry for each record reader. Nested rows under an optional parent may be Required:
// "version" can be left out entirely, but once it is there, "version.os" must be there too.
// One-element lists are written with json::array because a braced single value can be taken for
// that value instead of a list holding it.
std::vector<Family> families() {
  return {
      {"UserRecord", erase<UserRecord>(readUserRecord), kUser, kUserKeys},
      {"LoginResult",
       erase<LoginResult>(readLoginResult),
       {{"version", "3"}, {"secret", "s3cret"}, {"user_info", kUser}, {"finger", {"ab", 12}}},
       concat({{{"version", K::Text, R::Required},
                {"secret", K::Text, R::Required},
                {"user_info", K::Object, R::Required},
                {"finger", K::List, R::Optional}},
               prefixed("user_info.", kUserKeys)})},
      {"SharedNode", erase<SharedNode>(readSharedNode), kSharedNode, kSharedNodeKeys},
      {"SpecialLine", erase<SpecialLine>(readSpecialLine), kSpecialLine, kSpecialLineKeys},
      {"NodeList",
       erase<NodeList>(readNodeList),
       {{"share_node", json::array({kSharedNode})},
        {"special_node", json::array({kSpecialLine})},
        {"quick_node", 7}},
       concat({{{"share_node", K::List, R::Required},
                {"special_node", K::List, R::Optional},
                {"quick_node", K::Int, R::Optional}},
               prefixed("share_node[0].", kSharedNodeKeys),
               prefixed("special_node[0].", kSpecialLineKeys)})},
      {"SiteSettings",
       erase<SiteSettings>(readSiteSettings),
       kSiteSettings,
       {{"sys", K::Object, R::Required},
        {"sys.email", K::Text, R::Required},
        {"sys.telegram", K::Text, R::Required},
        {"sys.web_side", K::Text, R::Required},
        {"version", K::Object, R::Optional},
        {"version.os", K::Text, R::Required},
        {"version.version", K::Text, R::Required},
        {"version.note", K::Text, R::Required},
        {"version.url", K::Text, R::Required},
        {"version.md5", K::Text, R::Required},
        {"version.min_version", K::Text, R::Optional},
        {"control", K::Object, R::Optional},
        {"control.special_node_null_notice", K::Bool, R::Required},
        {"control.ios_pay", K::Bool, R::Required},
        {"control.risk_notify", K::Bool, R::Required},
        {"backup", K::List, R::Optional},
        {"acl", K::Object, R::Optional},
        {"acl.url", K::Text, R::Required},
        {"acl.md5", K::Text, R::Required},
        {"dns", K::Object, R::Optional},
        {"dns.secure", K::Text, R::Required},
        {"dns.bare", K::Text, R::Required}}},
      {"MarketCatalog",
       erase<MarketCatalog>(readMarketCatalog),
       {{"vip_info", json::array({kVip})},
        {"flow_info", json::array({kTraffic})},
        {"special_info", json::array({kSpecial})}},
       {{"vip_info", K::List, R::Optional},
        {"flow_info", K::List, R::Optional},
        {"special_info", K::List, R::Optional},
        {"vip_info[0].id", K::Int, R::Required},
        {"vip_info[0].package_name", K::Text, R::Required},
        {"vip_info[0].node_count", K::Int, R::Checked},
        {"vip_info[0].device_limit", K::Int, R::Checked},
        {"vip_info[0].period", K::Int, R::Required},
        {"vip_info[0].flow", K::Int, R::Required},
        {"vip_info[0].price", K::Int, R::Required},
        {"vip_info[0].tag", K::Text, R::Required},
        {"vip_info[0].features", K::List, R::Optional},
        {"flow_info[0].flow", K::Int, R::Required},
        {"flow_info[0].id", K::Int, R::Required},
        {"flow_info[0].package_name", K::Text, R::Required},
        {"flow_info[0].price", K::Int, R::Required},
        {"flow_info[0].tag", K::Text, R::Required},
        {"flow_info[0].features", K::List, R::Optional},
        {"special_info[0].id", K::Int, R::Required},
        {"special_info[0].package_name", K::Text, R::Required},
        {"special_info[0].country", K::Text, R::Checked},
        {"special_info[0].bandwidth", K::Int, R::Checked},
        {"special_info[0].flow", K::Int, R::Checked},
        {"special_info[0].price", K::Int, R::Required},
        {"special_info[0].stock", K::Int, R::Checked},
        {"special_info[0].device_limit", K::Int, R::Checked},
        {"special_info[0].tag", K::Text, R::Required},
        {"special_info[0].features", K::List, R::Optional}}},
      {"CheckoutResult",
       erase<CheckoutResult>(readCheckoutResult),
       {{"param", "https://127.0.0.1/pay"},
        {"oid", "o1"},
        {"platform", "card"},
        {"referer", "https://127.0.0.1/"}},
       {{"param", K::Text, R::Required},
        {"oid", K::Text, R::Required},
        {"platform", K::Text, R::Required},
        {"referer", K::Text, R::Optional}}},
      {"OrderStatus",
       erase<OrderStatus>(readOrderStatus),
       {{"id", "o1"}, {"status", "successed"}},
       {{"id", K::Text, R::Checked}, {"status", K::Text, R::Required}}},
      {"PurchaseRecord",
       erase<PurchaseRecord>(readPurchaseRecord),
       kPurchase,
       {{"id", K::Int, R::Required},
        {"uid", K::Int, R::Required},
        {"created_at", K::Text, R::Required},
        {"money", K::Int, R::Required},
        {"package_name", K::Text, R::Required},
        {"status", K::Text, R::Checked}}},
      {"CouponRecord",
       erase<CouponRecord>(readCouponRecord),
       kCoupon,
       {{"id", K::Int, R::Required},
        {"name", K::Text, R::Required},
        {"flow", K::Int, R::Required},
        {"money", K::Int, R::Required},
        {"status", K::Text, R::Required},
        {"time", K::Int, R::Required},
        {"validity", K::Text, R::Required}}},
      {"AnnouncementRecord",
       erase<AnnouncementRecord>(readAnnouncementRecord),
       kAnnouncement,
       {{"id", K::Int, R::Required},
        {"title", K::Text, R::Required},
        {"content", K::Text, R::Required},
        {"created_at", K::Text, R::Required},
        {"sort", K::Int, R::Optional}}},
      {"TicketRecord",
       erase<TicketRecord>(readTicketRecord),
       kTicket,
       {{"id", K::Int, R::Required},
        {"created_at", K::Text, R::Required},
        {"title", K::Text, R::Required},
        {"form_data", K::Text, R::Required},
        {"status", K::Text, R::Required}}},
      {"TicketCreated",
       erase<TicketCreated>(readTicketCreated),
       {{"wid", 8}},
       {{"wid", K::Int, R::Checked}}},
      {"TicketMessage", erase<TicketMessage>(readTicketMessage), kMessage, kMessageKeys},
      {"TicketDetail",
       erase<TicketDetail>(readTicketDetail),
       {{"w_id", 8},
        {"create_date", "2024-03-07"},
        {"status", "Waiting"},
        {"title", "Slow"},
        {"form_date", json::array({kMessage})}},
       concat({{{"w_id", K::Int, R::Required},
                {"create_date", K::Text, R::Required},
                {"status", K::Text, R::Required},
                {"title", K::Text, R::Required},
                {"form_date", K::List, R::Optional}},
               prefixed("form_date[0].", kMessageKeys)})},
      {"AgentReport",
       erase<AgentReport>(readAgentReport),
       agent_report(),
       {{"over_view", K::Object, R::Required},
        {"over_view.uid", K::Int, R::Checked},
        {"over_view.slave_count", K::Int, R::Checked},
        {"over_view.vip_count", K::Int, R::Checked},
        {"over_view.pending_money", K::Int, R::Checked},
        {"over_view.scale", K::Int, R::Checked},
        {"over_view.settle_type", K::Int, R::Checked},
        {"today", K::Object, R::Required},
        {"today.new_slave", K::Int, R::Checked},
        {"today.order", K::Int, R::Checked},
        {"today.money", K::Int, R::Checked},
        {"month", K::Object, R::Required},
        {"month.new_slave", K::Int, R::Checked},
        {"month.order", K::Int, R::Checked},
        {"month.money", K::Int, R::Checked},
        {"reports", K::List, R::Optional},
        {"reports[1].id", K::Int, R::Checked},
        {"reports[1].uid", K::Int, R::Checked},
        {"reports[1].record_date", K::Text, R::Checked},
        {"reports[1].new_slave", K::Int, R::Checked},
        {"reports[1].total_slave", K::Int, R::Checked},
        {"reports[1].money", K::Int, R::Checked},
        {"reports[1].settle", K::Bool, R::Checked}}},
  };
}

// Each test of this suite runs once per entry of families(), so a new record gets all the checks
// below by adding an entry there.
class RecordKeys : public ::testing::TestWithParam<Family> {};

// This is the baseline for the key test. That test changes one key of the same sample, so its
// failures can be pinned on the key only while the untouched sample reads successfully.
TEST_P(RecordKeys, FullObjectReads) {
  const Family& family = GetParam();
  EXPECT_EQ(family.read(family.full), std::nullopt);
}

// At the top level the message has no path in front of it. Null also gives "not an object" here,
// whereas a null member such as user_info gives "user_info: null".
TEST_P(RecordKeys, NonObjectFails) {
  const Family& family = GetParam();
  for (const json& value : {json(), json::array(), json("{}"), json(1)}) {
    EXPECT_EQ(family.read(value), "not an object") << value.dump();
  }
}

// Only one place in the sample is changed per read, so exactly one failure is possible and the
// order in which a reader visits its keys does not matter. For "sys.email" the expected texts are
// "sys.email: missing", "sys.email: null" and "sys.email: not a text".
TEST_P(RecordKeys, EachKeyFollowsItsRule) {
  const Family& family = GetParam();
  for (const Key& key : family.keys) {
    // The loop covers many keys in one test, so the trace names the key being tried when an
    // expectation fails.
    SCOPED_TRACE(key.path);
    if (key.rule == Rule::Optional) {
      EXPECT_EQ(family.read(without(family.full, key.path)), std::nullopt) << "absent";
      EXPECT_EQ(family.read(with(family.full, key.path, nullptr)), std::nullopt) << "null";
    } else {
      EXPECT_EQ(family.read(without(family.full, key.path)), key.path + ": missing");
      EXPECT_EQ(family.read(with(family.full, key.path, nullptr)), key.path + ": null");
    }
    // A present value of another type fails under every rule.
    for (const json& wrong : wrong_values(key.kind)) {
      EXPECT_EQ(family.read(with(family.full, key.path, wrong)),
                key.path + ": " + problem_of(key.kind))
          << wrong.dump();
    }
  }
}

// The family name becomes the last part of the test name, as in
// "Records/RecordKeys.FullObjectReads/UserRecord". GoogleTest requires these names to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Records, RecordKeys, ::testing::ValuesIn(families()),
                         [](const auto& info) { return info.param.name; });

// The key test shows only that a read succeeds or fails. This one shows that each value lands in
// the right field, which is why the sample numbers differ from one another.
TEST(RecordValues, UserRecordKeepsItsFields) {
  RecordResult<UserRecord> user = readUserRecord(kUser);
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->uid, 42);
  EXPECT_EQ(user->user_name, "u42");
  EXPECT_EQ(user->nick_name, "Nick");
  EXPECT_EQ(user->email, "a@b.c");
  EXPECT_EQ(user->inviter, "INV1");
  EXPECT_EQ(user->token, "tok");
  EXPECT_EQ(user->role, 3);
  EXPECT_EQ(user->flow, 1024000);
  EXPECT_EQ(user->pflow, 2048);
  EXPECT_EQ(user->time, 30);
  EXPECT_TRUE(user->agent);
}

// 1 << 40 is 1099511627776, far beyond 32 bits. The uid is the largest signed 64-bit value,
// exactly one below the number that wrong_values expects to be refused. Negative numbers are
// accepted as well.
TEST(RecordValues, IntegersAreSixtyFourBit) {
  json big = with(kUser, "flow", json(std::int64_t{1} << 40));
  big["pflow"] = -5;
  big["uid"] = json(9223372036854775807LL);
  RecordResult<UserRecord> user = readUserRecord(big);
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->flow, std::int64_t{1} << 40);
  EXPECT_EQ(user->pflow, -5);
  EXPECT_EQ(user->uid, 9223372036854775807LL);
}

// Elements of finger are turned into text rather than refused: 12 becomes "12" and true becomes
// "true". This differs from backup and features, where an element that is not a text fails the
// read. The empty secret shows that a required text may be empty.
TEST(RecordValues, LoginResultTurnsPinsIntoTexts) {
  json login = {
      {"version", "3"}, {"secret", ""}, {"user_info", kUser}, {"finger", {"ab12", 12, true}}};
  RecordResult<LoginResult> result = readLoginResult(login);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->version, "3");
  EXPECT_EQ(result->secret, "");
  EXPECT_EQ(result->user_info.uid, 42);
  EXPECT_EQ(result->finger, (std::vector<std::string>{"ab12", "12", "true"}));

  // An absent finger list reads as an empty one, not as a failure.
  login.erase("finger");
  result = readLoginResult(login);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->finger.empty());
}

TEST(RecordValues, SharedNodeFeaturesAndRateLimit) {
  struct Case {
    json feature;
    std::vector<std::string> features;
  };
  // A text without a comma gives one feature. The empty text gives no features rather than a
  // single empty one, and null gives the same result as the empty text.
  const Case cases[] = {{"a,b", {"a", "b"}}, {"solo", {"solo"}}, {"", {}}, {nullptr, {}}};
  for (const Case& c : cases) {
    RecordResult<SharedNode> node = readSharedNode(with(kSharedNode, "feature", c.feature));
    ASSERT_TRUE(node) << node.error().text;
    EXPECT_EQ(node->feature, c.features) << c.feature.dump();
  }
  RecordResult<SharedNode> node = readSharedNode(without(kSharedNode, "feature"));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->feature.empty());

  // A ratelimit of 0 must survive as 0, while an absent one stays unset. The JSON writer for
  // shared nodes depends on that difference.
  node = readSharedNode(kSharedNode);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ratelimit, 0);
  EXPECT_EQ(node->bear, 2);
  node = readSharedNode(without(kSharedNode, "ratelimit"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ratelimit, std::nullopt);
}

// Absent texts become empty strings, but a null ratelimit stays unset instead of becoming 0. The
// three optional keys are dropped together to show that the remaining ones are enough.
TEST(RecordValues, SpecialLineOptionalTexts) {
  json line = without(without(kSpecialLine, "addr"), "node_name");
  line["ratelimit"] = nullptr;
  RecordResult<SpecialLine> read = readSpecialLine(line);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->addr, "");
  EXPECT_EQ(read->node_name, "");
  EXPECT_EQ(read->ratelimit, std::nullopt);
  EXPECT_EQ(read->package_name, "Private HK");
  EXPECT_EQ(read->remain, 12);
}

// Elements keep the order of the input, so the copy with id 8 comes second. Without a quick_node
// key the field holds -1, and a missing special_node list is empty.
TEST(RecordValues, NodeListDefaultsAndOrder) {
  json second = with(kSharedNode, "id", 8);
  RecordResult<NodeList> list = readNodeList({{"share_node", {kSharedNode, second}}});
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->share_node.size(), 2u);
  EXPECT_EQ(list->share_node[1].id, 8);
  EXPECT_TRUE(list->special_node.empty());
  EXPECT_EQ(list->quick_node, -1);

  // share_node is required to be present, but it may be an empty list. The index and the special
  // lines are still read in that case.
  list = readNodeList({{"share_node", json::array()},
                       {"special_node", json::array({kSpecialLine})},
                       {"quick_node", 7}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->quick_node, 7);
  ASSERT_EQ(list->special_node.size(), 1u);
  EXPECT_EQ(list->special_node[0].id, 9);
}

// The failure names the list and the position of the bad element. A null element is reported as
// "not an object", unlike a null member, which is reported as "null".
TEST(RecordValues, ListElementThatIsNotAnObjectFails) {
  EXPECT_EQ(readNodeList({{"share_node", {kSharedNode, 5}}}).error().text,
            "share_node[1]: not an object");
  EXPECT_EQ(readNodeList({{"share_node", json::array()}, {"special_node", json::array({"x"})}})
                .error()
                .text,
            "special_node[0]: not an object");
  // The four texts and numbers before the list are valid, since empty texts satisfy a required
  // key. The list element is therefore the only thing left to fail.
  EXPECT_EQ(readTicketDetail({{"w_id", 1},
                              {"create_date", ""},
                              {"status", ""},
                              {"title", ""},
                              {"form_date", json::array({nullptr})}})
                .error()
                .text,
            "form_date[0]: not an object");
}

// Reads the full sample, then one holding nothing but sys, the single required block. The flags
// differ between the two reads, so both the parsed values and the defaults are really exercised.
TEST(RecordValues, SiteSettingsReadAndDefaults) {
  RecordResult<SiteSettings> full = readSiteSettings(kSiteSettings);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->sys.telegram, "@help");
  ASSERT_TRUE(full->version);
  EXPECT_EQ(full->version->min_version, "1.0.0");
  EXPECT_TRUE(full->control.special_node_null_notice);
  EXPECT_FALSE(full->control.ios_pay);
  EXPECT_EQ(full->backup, (std::vector<std::string>{"https://127.0.0.1:1", "https://127.0.0.1:2"}));
  EXPECT_EQ(full->acl.md5, "def");
  EXPECT_EQ(full->dns.bare, "127.0.0.53");

  RecordResult<SiteSettings> bare = readSiteSettings({{"sys", kSiteSettings["sys"]}});
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_EQ(bare->sys.email, "help@example.test");
  // version is the one block that can be unset. The others always exist and fall back to default
  // values, as the checks on control, acl and dns below show.
  EXPECT_FALSE(bare->version);
  EXPECT_TRUE(bare->control.ios_pay);
  EXPECT_FALSE(bare->control.special_node_null_notice);
  EXPECT_FALSE(bare->control.risk_notify);
  EXPECT_TRUE(bare->backup.empty());
  EXPECT_EQ(bare->acl.url, "");
  EXPECT_EQ(bare->acl.md5, "");
  EXPECT_EQ(bare->dns.secure, "doh://" + std::string(build::kPresetDns) + ":443#" +
                                  std::string(build::kPresetDnsTlsName));
  EXPECT_EQ(bare->dns.bare, build::kDefaultDirectDns);

  // A version block without min_version is still accepted and leaves that text empty.
  RecordResult<SiteSettings> no_min =
      readSiteSettings(without(kSiteSettings, "version.min_version"));
  ASSERT_TRUE(no_min);
  EXPECT_EQ(no_min->version->min_version, "");

  // One wrong entry fails the whole read instead of being skipped, and the failure gives the
  // entry's own index.
  EXPECT_EQ(readSiteSettings(with(kSiteSettings, "backup[1]", 3)).error().text,
            "backup[1]: not a text");
}

// A default-constructed object must carry the values the reader supplies for absent blocks.
// Support contacts also have built-in values here, although the reader insists on the sys block.
TEST(RecordValues, DefaultSiteSettingsUseTheBuiltInValues) {
  SiteSettings settings;
  EXPECT_EQ(settings.sys.email, build::kUiSupportEmail);
  EXPECT_EQ(settings.sys.telegram, build::kUiSupportChat);
  EXPECT_EQ(settings.sys.web_side, build::kUiOfficialSite);
  EXPECT_FALSE(settings.version);
  EXPECT_TRUE(settings.control.ios_pay);
  EXPECT_FALSE(settings.control.special_node_null_notice);
  EXPECT_FALSE(settings.control.risk_notify);
  EXPECT_TRUE(settings.backup.empty());
  EXPECT_EQ(settings.dns.secure, "doh://" + std::string(build::kPresetDns) + ":443#" +
                                     std::string(build::kPresetDnsTlsName));
  EXPECT_EQ(settings.dns.bare, build::kDefaultDirectDns);
}

// Checks that values reach the right one of three lists, whose elements share key names such as
// price and flow.
TEST(RecordValues, CatalogueFeatures) {
  json catalog = {{"vip_info", json::array({kVip})},
                  {"flow_info", json::array({kTraffic})},
                  {"special_info", json::array({kSpecial})}};
  RecordResult<MarketCatalog> read = readMarketCatalog(catalog);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->vip_info[0].features, (std::vector<std::string>{"fast", "many lines"}));
  EXPECT_EQ(read->vip_info[0].period, 30);
  EXPECT_EQ(read->flow_info[0].flow, 10240000);
  EXPECT_EQ(read->special_info[0].price, 9900);

  RecordResult<MarketCatalog> no_features =
      readMarketCatalog(without(catalog, "special_info[0].features"));
  ASSERT_TRUE(no_features);
  EXPECT_TRUE(no_features->special_info[0].features.empty());

  // One bad feature anywhere loses the whole catalogue.
  EXPECT_EQ(readMarketCatalog(with(catalog, "flow_info[0].features", {"ok", 5})).error().text,
            "flow_info[0].features[1]: not a text");

  // Since the three lists are optional, an empty object is a valid catalogue with nothing in it.
  RecordResult<MarketCatalog> empty = readMarketCatalog(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->vip_info.empty() && empty->flow_info.empty() && empty->special_info.empty());
}

// Each optional key has its own fallback: an empty text for referer, 0 for sort and an empty list
// for form_date. The sort key is null rather than absent, which must give the same kind of result.
TEST(RecordValues, OptionalDefaultsOfSmallRecords) {
  RecordResult<CheckoutResult> checkout =
      readCheckoutResult({{"param", "p"}, {"oid", "o"}, {"platform", "card"}});
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->referer, "");
  EXPECT_EQ(checkout->oid, "o");

  RecordResult<AnnouncementRecord> announcement = readAnnouncementRecord(
      {{"id", 1}, {"title", "t"}, {"content", "c"}, {"created_at", "d"}, {"sort", nullptr}});
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->sort, 0);

  RecordResult<TicketDetail> detail =
      readTicketDetail({{"w_id", 8}, {"create_date", "d"}, {"status", "s"}, {"title", "t"}});
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->form_date.empty());

  // Two messages confirm that the list is read beyond its first element.
  detail = readTicketDetail({{"w_id", 8},
                             {"create_date", "d"},
                             {"status", "s"},
                             {"title", "t"},
                             {"form_date", {kMessage, kMessage}}});
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->form_date.size(), 2u);
  EXPECT_EQ(detail->form_date[1].rev_user_nick_name, "Nick");
}

// The test looks at the number of reports, 2 for the sample and 0 when the list is absent. That
// the entries are still checked is covered by the "reports[1]" rows of the key table.
TEST(RecordValues, AgentReportKeepsTheReportCount) {
  RecordResult<AgentReport> report = readAgentReport(agent_report());
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->report_count, 2u);
  report = readAgentReport(without(agent_report(), "reports"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report_count, 0u);
}

// Unlike the record readers, this one does not fail on null, lists or plain values.
TEST(RecordValues, EmptyDataAcceptsAnything) {
  for (const json& value : {json(), json::object(), json::array(), json("x"), json(1.5)}) {
    EXPECT_TRUE(readEmptyData(value)) << value.dump();
  }
}

// List data: anything but a list is empty; a bad element fails the read.
TEST(ListReaders, NonListIsEmptyAndBadElementsFail) {
  // required_key names a text that must be present in good, because the last check removes it to
  // provoke a failure inside an element.
  struct Reader {
    std::string name;
    std::function<RecordResult<std::size_t>(const json&)> read;
    json good;
    std::string required_key;
  };
  // Reduces each list result to its length so that readers of different element types share one
  // signature. The error is passed on unchanged, since the tests below compare its text.
  auto count = [](auto result) -> RecordResult<std::size_t> {
    if (!result) return std::unexpected(result.error());
    return result->size();
  };
  const std::vector<Reader> readers = {
      {"purchases", [&](const json& v) { return count(readPurchaseList(v)); }, kPurchase,
       "package_name"},
      {"coupons", [&](const json& v) { return count(readCouponList(v)); }, kCoupon, "validity"},
      {"announcements", [&](const json& v) { return count(readAnnouncementList(v)); },
       kAnnouncement, "title"},
      {"tickets", [&](const json& v) { return count(readTicketList(v)); }, kTicket, "status"},
      {"messages", [&](const json& v) { return count(readTicketMessageList(v)); }, kMessage,
       "content"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    // An object, a text, a number and null all count as an empty list and not as an error, the
    // same outcome as a real empty list.
    for (const json& value : {json(), json::object(), json("x"), json(3), json::array()}) {
      RecordResult<std::size_t> read = reader.read(value);
      ASSERT_TRUE(read) << value.dump();
      EXPECT_EQ(*read, 0u);
    }
    RecordResult<std::size_t> two = reader.read({reader.good, reader.good});
    ASSERT_TRUE(two) << two.error().text;
    EXPECT_EQ(*two, 2u);

    // The list is the top-level value here, so the path starts with the index and no name: "[1]"
    // for a bad element and "[0].package_name" for a key missing from the first purchase.
    EXPECT_EQ(reader.read({reader.good, 5}).error().text, "[1]: not an object");
    EXPECT_EQ(reader.read({reader.good, nullptr}).error().text, "[1]: not an object");
    EXPECT_EQ(reader.read(json::array({without(reader.good, reader.required_key)})).error().text,
              "[0]." + reader.required_key + ": missing");
  }
}

}  // namespace
}  // namespace tarnix::ui
