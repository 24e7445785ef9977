// Writers compared as exact JSON text (key order included), the connect
// requests built from lines, the site-settings merge and the enumeration texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tarnix/build_settings.hpp"
#include "ui/api/records/announcements.hpp"
#include "ui/api/records/empty_data.hpp"
#include "ui/api/records/enums.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/api/records/market.hpp"
#include "ui/api/records/site_settings.hpp"
#include "ui/api/records/tickets.hpp"
#include "ui/api/records/user.hpp"

namespace tarnix::ui {
namespace {

// ratelimit is left unset on purpose, because the writer tests start from a line without one. The
// settings text contains quotes, so writing it also exercises escaping.
SharedNode shared_node() {
  SharedNode node;
  node.id = 7;
  node.node_name = "Tokyo 1";
  node.country = "JP";
  node.nodetype = "Asia";
  node.settings = R"({"server":"127.0.0.1"})";
  node.bandwidth = 1024000;
  node.bear = 2;
  node.feature = {"fast", "stable"};
  return node;
}

// package_name and node_name differ, which lets the connect request test show which of them
// becomes the name. ratelimit stays unset here too.
SpecialLine special_line() {
  SpecialLine line;
  line.id = 9;
  line.package_name = "Private HK";
  line.country = "HK";
  line.addr = "127.0.0.2";
  line.settings = "{}";
  line.bandwidth = 2048;
  line.status = 1;
  line.remain = 12;
  line.node_name = "mine";
  return line;
}

// An unset ratelimit leaves the key out, while a set 0 is written, so the test is about being set
// and not about being positive. Features are joined with commas, and an empty list becomes an
// empty text. The expected key order is not alphabetical, so a JSON type that sorts its keys would
// fail.
TEST(LineWriters, SharedNodeWritesRateLimitOnlyWhenSet) {
  SharedNode node = shared_node();
  EXPECT_EQ(sharedNodeToJson(node).dump(),
            R"({"id":7,"node_name":"Tokyo 1","country":"JP","nodetype":"Asia",)"
            R"("settings":"{\"server\":\"127.0.0.1\"}","bandwidth":1024000,"bear":2,)"
            R"("feature":"fast,stable"})");
  node.ratelimit = 0;
  node.feature.clear();
  EXPECT_EQ(sharedNodeToJson(node).dump(),
            R"({"id":7,"node_name":"Tokyo 1","country":"JP","nodetype":"Asia",)"
            R"("settings":"{\"server\":\"127.0.0.1\"}","ratelimit":0,"bandwidth":1024000,)"
            R"("bear":2,"feature":""})");
}

// The same rule for special lines: the key appears between settings and bandwidth once a value is
// set, and the order of the others does not change.
TEST(LineWriters, SpecialLineWritesRateLimitOnlyWhenSet) {
  SpecialLine line = special_line();
  EXPECT_EQ(specialLineToJson(line).dump(),
            R"({"id":9,"package_name":"Private HK","country":"HK","addr":"127.0.0.2",)"
            R"("settings":"{}","bandwidth":2048,"status":1,"remain":12,"node_name":"mine"})");
  line.ratelimit = 50;
  EXPECT_EQ(specialLineToJson(line).dump(),
            R"({"id":9,"package_name":"Private HK","country":"HK","addr":"127.0.0.2",)"
            R"("settings":"{}","ratelimit":50,"bandwidth":2048,"status":1,"remain":12,)"
            R"("node_name":"mine"})");
}

// The connect page gets its line back from the written JSON: nothing may be lost.
TEST(LineWriters, WrittenLinesReadBackUnchanged) {
  // The dumped text is parsed again, as a receiver would do it, and the record is then written a
  // second time. Comparing the two JSON values covers the written fields without needing an
  // equality operator on the records. The node has a ratelimit and the line has none, so both
  // forms make the trip.
  SharedNode node = shared_node();
  node.ratelimit = 300;
  RecordResult<SharedNode> node_back =
      readSharedNode(nlohmann::json::parse(sharedNodeToJson(node).dump()));
  ASSERT_TRUE(node_back) << node_back.error().text;
  EXPECT_EQ(sharedNodeToJson(*node_back), sharedNodeToJson(node));

  SpecialLine line = special_line();
  RecordResult<SpecialLine> line_back =
      readSpecialLine(nlohmann::json::parse(specialLineToJson(line).dump()));
  ASSERT_TRUE(line_back) << line_back.error().text;
  EXPECT_EQ(specialLineToJson(*line_back), specialLineToJson(line));
}

// A shared node passes on its node_name, a special line its package_name, not its node_name
// "mine". The prefixes "s_" and "p_" keep the tags apart when both kinds have the same id, such as
// 12. The request spells its key "contry", and the comparison is exact.
TEST(ConnectRequests, BuiltFromEitherKindOfLine) {
  SharedNode node = shared_node();
  node.ratelimit = 300;
  ConnectRequest shared = connectRequestFromShared(node);
  EXPECT_EQ(connectRequestToJson(shared).dump(),
            R"({"id":7,"tag":"s_7","settings":"{\"server\":\"127.0.0.1\"}","type":"share",)"
            R"("name":"Tokyo 1","contry":"JP","ratelimit":300})");

  ConnectRequest special = connectRequestFromSpecial(special_line());
  EXPECT_EQ(connectRequestToJson(special).dump(),
            R"({"id":9,"tag":"p_9","settings":"{}","type":"special","name":"Private HK",)"
            R"("contry":"HK"})");

  EXPECT_EQ(sharedNodeTag(12), "s_12");
  EXPECT_EQ(specialLineTag(12), "p_12");
}

// This is stricter than the line writers: 0 and negative values are left out as well, not just an
// unset one. The field is set directly on the request, so it is connectRequestToJson that does the
// filtering.
TEST(ConnectRequests, RateLimitOnlyWhenPositive) {
  struct Case {
    std::optional<std::int64_t> ratelimit;
    bool written;
  };
  const Case cases[] = {{std::nullopt, false}, {0, false}, {-5, false}, {1, true}, {100, true}};
  for (const Case& c : cases) {
    ConnectRequest request = connectRequestFromShared(shared_node());
    request.ratelimit = c.ratelimit;
    nlohmann::ordered_json json = connectRequestToJson(request);
    // The -999 is only a label in the failure message for the case without a value; it is never
    // put into a request.
    EXPECT_EQ(json.contains("ratelimit"), c.written) << c.ratelimit.value_or(-999);
    if (c.written) {
      EXPECT_EQ(json["ratelimit"], *c.ratelimit);
    }
  }
}

// The input is encoded byte by byte. "ab" has two bytes, so one '=' pads the result to four
// characters, and the three UTF-8 bytes E4 B8 AD of "中" give exactly "5Lit". Bytes FF FE 3F split
// into 63, 63, 56 and 63, which is "//4/". Empty input gives empty output.
TEST(ConnectRequests, LineParamIsStandardBase64OfUtf8) {
  EXPECT_EQ(encodeLineParam(""), "");
  EXPECT_EQ(encodeLineParam("ab"), "YWI=");
  EXPECT_EQ(encodeLineParam("中"), "5Lit");
  EXPECT_EQ(encodeLineParam("\xff\xfe?"), "//4/");  // standard alphabet, not URL-safe
}

// The blocks are filled by position, so the order of the values must follow the order of the
// fields. The control flags are the reverse of the defaults, which makes a block that was not
// written or copied visible.
SiteSettings full_site_settings() {
  SiteSettings settings;
  settings.sys = {"help@example.test", "@help", "https://example.test"};
  settings.version = VersionInfo{"win", "2.1.0", "fixes", "https://127.0.0.1/u", "abc", "1.0"};
  settings.control = {true, false, true};
  settings.backup = {"https://127.0.0.1:1"};
  settings.acl = {"https://127.0.0.1/acl", "def"};
  settings.dns = {"doh://127.0.0.53:443#dns.test", "127.0.0.53"};
  return settings;
}

// An unset version is written as null instead of being left out. The reader accepts null for this
// optional key, so the written form can be read again.
TEST(SiteSettingsWriter, KeyOrderAndNullVersion) {
  EXPECT_EQ(siteSettingsToJson(full_site_settings()).dump(),
            R"({"sys":{"email":"help@example.test","telegram":"@help",)"
            R"("web_side":"https://example.test"},)"
            R"("control":{"special_node_null_notice":true,"ios_pay":false,"risk_notify":true},)"
            R"("version":{"os":"win","version":"2.1.0","note":"fixes",)"
            R"("url":"https://127.0.0.1/u","md5":"abc","min_version":"1.0"},)"
            R"("backup":["https://127.0.0.1:1"],"acl":{"url":"https://127.0.0.1/acl","md5":"def"},)"
            R"("dns":{"secure":"doh://127.0.0.53:443#dns.test","bare":"127.0.0.53"}})");

  SiteSettings defaults;
  const std::string secure =
      "doh://" + std::string(build::kPresetDns) + ":443#" + std::string(build::kPresetDnsTlsName);
  // The defaults come from build constants, so the expected text cannot be a fixed literal. An
  // ordered JSON value keeps the keys as listed here, and comparing the dumps therefore checks
  // their order too.
  nlohmann::ordered_json expected = {
      {"sys",
       {{"email", build::kUiSupportEmail},
        {"telegram", build::kUiSupportChat},
        {"web_side", build::kUiOfficialSite}}},
      {"control", {{"special_node_null_notice", false}, {"ios_pay", true}, {"risk_notify", false}}},
      {"version", nullptr},
      {"backup", nlohmann::ordered_json::array()},
      {"acl", {{"url", ""}, {"md5", ""}}},
      {"dns", {{"secure", secure}, {"bare", build::kDefaultDirectDns}}}};
  EXPECT_EQ(siteSettingsToJson(defaults).dump(), expected.dump());
}

// The site-settings file is written by the writer and read by the reader.
TEST(SiteSettingsWriter, FileFormReadsBack) {
  // The default settings are included because they have a null version and an empty backup list,
  // the two forms most easily lost between writing and reading.
  for (const SiteSettings& settings : {full_site_settings(), SiteSettings{}}) {
    RecordResult<SiteSettings> back =
        readSiteSettings(nlohmann::json::parse(siteSettingsToJson(settings).dump()));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(siteSettingsToJson(*back), siteSettingsToJson(settings));
  }
}

// The target starts with three backups and the source has one, so the result shows that the list
// is replaced, not appended to. False flags and other plain values in the source also overwrite
// the target's.
TEST(SiteSettingsMerge, CopiesAllButAMissingVersion) {
  SiteSettings target = full_site_settings();
  target.backup = {"old1", "old2", "old3"};

  SiteSettings source;
  source.sys = {"new@example.test", "@new", "https://new.test"};
  source.control = {false, true, false};
  source.backup = {"b1"};
  source.acl = {"https://127.0.0.1/acl2", "md5-2"};
  source.dns = {"doh://127.0.0.54:443#d2", "127.0.0.54"};

  mergeSiteSettings(target, source);
  SiteSettings expected = source;
  expected.version = full_site_settings().version;  // a source without one keeps the target's
  EXPECT_EQ(siteSettingsToJson(target), siteSettingsToJson(expected));

  // The second merge uses the same source with a version added, and now the target's version is
  // replaced.
  source.version = VersionInfo{"win", "3.0", "", "", "", ""};
  mergeSiteSettings(target, source);
  ASSERT_TRUE(target.version);
  EXPECT_EQ(target.version->version, "3.0");
}

// The user's role is set but must not appear, since the counters hold just uid, flow and pflow.
// Records given in braces are filled by position, so for the goods 11 is the gid, 1999 the price
// and 2 the count.
TEST(SmallWriters, KeyOrder) {
  UserRecord user;
  user.uid = 42;
  user.flow = 1024;
  user.pflow = 7;
  user.role = 3;
  EXPECT_EQ(userCountersToJson(userCountersFrom(user)).dump(),
            R"({"uid":42,"flow":1024,"pflow":7})");

  EXPECT_EQ(goodsInfoToJson({11, 1999, "VIP month", 2, "hot"}).dump(),
            R"({"gid":11,"price":1999,"name":"VIP month","count":2,"tag":"hot"})");

  EXPECT_EQ(ticketRecordToJson({8, "2024-03-07", "Slow", "too slow", "Waiting"}).dump(),
            R"({"id":8,"created_at":"2024-03-07","title":"Slow","form_data":"too slow",)"
            R"("status":"Waiting"})");
  // The draft is given three texts, yet the output also has an empty "photo" key.
  EXPECT_EQ(ticketDraftToJson({"Slow", "too slow", "a@b.c"}).dump(),
            R"({"title":"Slow","form_data":"too slow","email":"a@b.c","photo":""})");
  EXPECT_EQ(ticketUpdateToJson({8, "Close", "Closed"}).dump(),
            R"({"id":8,"form_data":"Close","status":"Closed"})");

  EXPECT_EQ(announcementToJson({1, "Hi", "text", "2024-03-07", 4}).dump(),
            R"({"id":1,"title":"Hi","content":"text","created_at":"2024-03-07","sort":4})");

  EXPECT_EQ(emptyDataToJson().dump(), "{}");
}

// The line break in form_data has to be escaped when written and restored when parsed, so the text
// comes back with both lines.
TEST(TicketWriter, DetailPageGetsTheRecordBack) {
  TicketRecord ticket{8, "2024-03-07", "Slow", "line 1\nline 2", "Waiting"};
  RecordResult<TicketRecord> back =
      readTicketRecord(nlohmann::json::parse(ticketRecordToJson(ticket).dump()));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(ticketRecordToJson(*back), ticketRecordToJson(ticket));
}

// The text is the type name, a dot and the enumerator exactly as spelled, capitals included, as in
// "DisConnecting". Renaming an enumerator without keeping its text would fail here.
TEST(Enumerations, TextForms) {
  EXPECT_EQ(enumText(ProxyMode::GLOBAL_PROXY), "ProxyMode.GLOBAL_PROXY");
  EXPECT_EQ(enumText(ProxyMode::AUTO_DNS), "ProxyMode.AUTO_DNS");
  EXPECT_EQ(enumText(ProxyMode::AUTO_WHITE), "ProxyMode.AUTO_WHITE");
  EXPECT_EQ(enumText(ProxyMode::DIRECT), "ProxyMode.DIRECT");
  EXPECT_EQ(enumText(WindowsRunMode::Tun), "WindowsRunMode.Tun");
  EXPECT_EQ(enumText(WindowsRunMode::System), "WindowsRunMode.System");
  EXPECT_EQ(enumText(TarnixStatus::Idle), "TarnixStatus.Idle");
  EXPECT_EQ(enumText(TarnixStatus::Connecting), "TarnixStatus.Connecting");
  EXPECT_EQ(enumText(TarnixStatus::Connected), "TarnixStatus.Connected");
  EXPECT_EQ(enumText(TarnixStatus::DisConnecting), "TarnixStatus.DisConnecting");
  EXPECT_EQ(enumText(BException::netErr), "BException.netErr");
  EXPECT_EQ(enumText(BException::clientInnerErr), "BException.clientInnerErr");
  EXPECT_EQ(enumText(BException::unknownErr), "BException.unknownErr");
  EXPECT_EQ(enumText(BException::serverInnerErr), "BException.serverInnerErr");
  EXPECT_EQ(enumText(BException::noneHostErr), "BException.noneHostErr");
  EXPECT_EQ(enumText(BException::formatErr), "BException.formatErr");
  EXPECT_EQ(enumText(FPlatform::ANDROID), "FPlatform.ANDROID");
  EXPECT_EQ(enumText(FPlatform::IOS), "FPlatform.IOS");
  EXPECT_EQ(enumText(FPlatform::MACOS), "FPlatform.MACOS");
  EXPECT_EQ(enumText(FPlatform::WIN), "FPlatform.WIN");

  // The numbers the core configuration carries.
  EXPECT_EQ(static_cast<int>(ProxyMode::GLOBAL_PROXY), 0);
  // AUTO_DNS is 3 and not 2, so the values do not simply count up through the four modes.
  // Reordering or inserting enumerators must leave these numbers as they are.
  EXPECT_EQ(static_cast<int>(ProxyMode::AUTO_WHITE), 1);
  EXPECT_EQ(static_cast<int>(ProxyMode::AUTO_DNS), 3);
  EXPECT_EQ(static_cast<int>(ProxyMode::DIRECT), 4);
}

}  // namespace
}  // namespace tarnix::ui
