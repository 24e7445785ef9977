/*
 * Runs the endpoint functions against a test backend on loopback and checks both directions: the
 * request each one sends and what it makes of the answer. The fixture puts the backend's URL, a
 * channel and a fixed device record into AppGlobals, from where the calls take them. One test
 * compares method, path and exact body text with a table, one feeds set answers through the
 * readers, and one looks into records read from default answers. Outcomes are reduced to a code or
 * a BException, so that calls with different data types fit one table.
 */
#include "ui/api/endpoints.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "backend_peer.hpp"
#include "ui/app/app_globals.hpp"

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using test::run;
using Body = nlohmann::ordered_json;

constexpr std::int64_t kUid = 10001;

// The code of a call's ApiResult, or its failure.
using Outcome = std::expected<std::int64_t, BException>;

// Runs the call to its end on the test's event loop and drops the data, keeping the backend's code
// or the failure. A backend error code such as 1018 is therefore a value here; only a call that
// yields no ApiResult becomes unexpected.
template <class T>
Outcome codeOf(ApiTask<T>&& task) {
  const auto got = run(std::move(task));
  if (!got) return std::unexpected(got.error());
  return got->code;
}

// One row of the request table. The call is deferred so that the loop can clear the recorded
// requests first; method and path are what the recorded request must show.
struct EndpointCase {
  const char* method;
  const char* path;
  std::function<Outcome()> call;
  std::function<Body()> body;  // built after the globals are set
};

// Reads the globals at each call, so it gives the fixture's device only after SetUp has run.
Body deviceInfo() {
  return deviceInfoToJson(AppGlobals::get().device);
}

// Insertion order counts: the ordered JSON dumps uid before device_info, and the test compares
// dumped text, so swapping the two would fail the rows that use it.
Body userBody() {
  Body body;
  body["uid"] = kUid;
  body["device_info"] = deviceInfo();
  return body;
}

// Appends the further keys in the order given, after uid and device_info. A key already present
// would keep its place and only change its value.
Body userBodyWith(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> more) {
  Body body = userBody();
  for (const auto& [key, value] : more)
    body[key] = value;
  return body;
}

// For bodies whose key order differs from userBody, such as that of a redeemed coupon: id, uid,
// device_info.
Body objectOf(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> keys) {
  Body body = Body::object();
  for (const auto& [key, value] : keys)
    body[key] = value;
  return body;
}

// gtest makes a new fixture object for each test, so each test has its own backend. The member is
// constructed before SetUp runs, which needs its URL.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppGlobals& globals = AppGlobals::get();
    // Reset first, so that nothing an earlier test in this process set stays in the globals.
    globals = AppGlobals{};
    globals.channel = "channel-7";
    globals.device.did = "did-1";
    globals.device.host = "desk";
    globals.device.platform = FPlatform::WIN;
    globals.device.version = "10.0";
    globals.device.app_version = "2.3.4";
    globals.device.app_sign = "sig";
    globals.currentApiHost = backend_.url();
  }
  void TearDown() override { AppGlobals::get() = AppGlobals{}; }

  BackendPeer backend_;
};

// Each call must send exactly one request with the listed method, path and body. The body is
// compared as text, so key order and number form count as well as content: goods_info must come as
// gid, price, name, count, tag.
TEST_F(EndpointsTest, EveryEndpointSendsItsMethodPathAndBody) {
  const EndpointCase cases[] = {
      {"POST", "/api_v2/login", [] { return codeOf(apiTokenLogin("tok-1")); },
       [] {
         return objectOf({{"token", "tok-1"}, {"device_info", deviceInfo()}});
       }},
      {"POST", "/api_v2/user_create", [] { return codeOf(apiUserCreate()); },
       [] {
         return objectOf({{"device_info", deviceInfo()}, {"channel", "channel-7"}});
       }},
      {"POST", "/api_v2/user_login", [] { return codeOf(apiUserLogin("a@b.test", "pw")); },
       [] {
         return objectOf(
             {{"user_name", "a@b.test"}, {"password", "pw"}, {"device_info", deviceInfo()}});
       }},
      {"POST", "/api_v2/user_regist", [] { return codeOf(apiUserRegister("a@b.test", "pw", "")); },
       [] {
         return objectOf({{"email", "a@b.test"},
                          {"password", "pw"},
                          {"inviter", ""},
                          {"channel", "channel-7"},
                          {"device_info", deviceInfo()}});
       }},
      {"POST", "/api_v2/settings/site", [] { return codeOf(apiSiteSettings(kUid)); }, userBody},
      {"POST", "/api_v2/user_info", [] { return codeOf(apiUserInfo(kUid)); }, userBody},
      {"POST", "/api_v2/node_list_chain_style", [] { return codeOf(apiNodeList(kUid)); }, userBody},
      {"PUT", "/api_v2/update_special_name",
       [] { return codeOf(apiRenameSpecialLine(kUid, 42, "home")); },
       [] {
         return userBodyWith({{"special_id", 42}, {"node_name", "home"}});
       }},
      {"POST", "/api_v2/package_list", [] { return codeOf(apiPackageList(kUid)); }, userBody},
      {"POST", "/api_v2/checkout",
       [] {
         return codeOf(apiCheckout(kUid, GoodsInfo{3, 1999, "VIP", 1, "month"}));
       },
       [] {
         return userBodyWith(
             {{"goods_info",
               objectOf(
                   {{"gid", 3}, {"price", 1999}, {"name", "VIP"}, {"count", 1}, {"tag", "month"}})},
              {"platform", "stripe"}});
       }},
      {"POST", "/api_v2/speical_node_renew", [] { return codeOf(apiRenewSpecialLine(kUid, 9, 3)); },
       [] {
         return userBodyWith({{"node_id", 9}, {"month", 3}, {"platform", "stripe"}});
       }},
      {"POST", "/api_v2/order_info", [] { return codeOf(apiOrderInfo(kUid, "o-77")); },
       [] {
         return userBodyWith({{"oid", "o-77"}, {"platform_order", nullptr}});
       }},
      {"POST", "/api_v2/order_list", [] { return codeOf(apiPurchaseList(kUid)); }, userBody},
      {"POST", "/api_v2/coupons_list", [] { return codeOf(apiCouponList(kUid)); }, userBody},
      {"PUT", "/api_v2/coupons", [] { return codeOf(apiRedeemCoupon(kUid, 5)); },
       [] {
         return objectOf({{"id", 5}, {"uid", kUid}, {"device_info", deviceInfo()}});
       }},
      {"POST", "/api_v2/user_bind_email",
       [] { return codeOf(apiBindEmail(kUid, "a@b.test", "pw", "INV")); },
       [] {
         return objectOf({{"uid", kUid},
                          {"email", "a@b.test"},
                          {"password", "pw"},
                          {"inviter", "INV"},
                          {"device_info", deviceInfo()}});
       }},
      {"PUT", "/api_v2/user_email", [] { return codeOf(apiChangeEmail(kUid, "c@d.test")); },
       [] {
         return userBodyWith({{"email", "c@d.test"}});
       }},
      {"PUT", "/api_v2/nick_name", [] { return codeOf(apiChangeNickName(kUid, "nick")); },
       [] {
         return userBodyWith({{"nick_name", "nick"}});
       }},
      {"PUT", "/api_v2/user_password", [] { return codeOf(apiChangePassword(kUid, "new")); },
       [] {
         return userBodyWith({{"password", "new"}});
       }},
      {"POST", "/api_v2/account_cancle", [] { return codeOf(apiAccountCancel(kUid)); }, userBody},
      {"POST", "/api_v2/announcements", [] { return codeOf(apiAnnouncements(kUid)); }, userBody},
      {"POST", "/api_v2/agent_detail", [] { return codeOf(apiAgentDetail(kUid)); }, userBody},
      {"POST", "/api_v2/list_order", [] { return codeOf(apiTicketList(kUid)); }, userBody},
      {"POST", "/api_v2/create_ticket",
       [] {
         return codeOf(apiCreateTicket(kUid, TicketDraft{"Slow", "help", "e@f.test"}));
       },
       [] {
         // The draft gives no photo, and the body must still carry the key with an empty text.
         return userBodyWith({{"work_order", objectOf({{"title", "Slow"},
                                                       {"form_data", "help"},
                                                       {"email", "e@f.test"},
                                                       {"photo", ""}})}});
       }},
      {"POST", "/api_v2/info_order", [] { return codeOf(apiTicketInfo(kUid, 12)); },
       [] {
         return userBodyWith({{"id", 12}});
       }},
      {"POST", "/api_v2/order_message", [] { return codeOf(apiTicketMessages(kUid, 12)); },
       [] {
         return userBodyWith({{"wid", 12}});
       }},
      {"PUT", "/api_v2/update_order", [] { return codeOf(apiReplyTicket(kUid, 12, "thanks")); },
       [] {
         return userBodyWith(
             {{"update_work",
               objectOf({{"id", 12}, {"form_data", "thanks"}, {"status", "Waiting"}})}});
       }},
      {"PUT", "/api_v2/update_order", [] { return codeOf(apiCloseTicket(kUid, 12)); },
       [] {
         // Replying and closing share method and path; the status tells them apart, and closing
         // sends a fixed text in form_data.
         return userBodyWith(
             {{"update_work",
               objectOf({{"id", 12}, {"form_data", "Close"}, {"status", "Closed"}})}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Drops the requests of earlier rows, so that the size check below counts this call alone.
    backend_.control("/clear", nlohmann::json::object());
    // The backend's default answer of each path is a valid record of it.
    const Outcome got = c.call();
    ASSERT_TRUE(got.has_value()) << enumText(got.error());
    EXPECT_EQ(*got, 0);
    const auto recorded = backend_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["method"], c.method);
    EXPECT_EQ(recorded[0]["path"], c.path);
    // The expected body is built only now, with the fixture's globals in place. dump() without
    // arguments gives compact text, so whitespace counts too.
    EXPECT_EQ(recorded[0]["body_text"], c.body().dump());
  }
}

// Sets one answer per row and checks what becomes of its data: list calls take null or a non-list
// as an empty list, while object calls need an object with its keys and otherwise give unknownErr.
// Code 1018 comes back as a code although that answer has no data.
TEST_F(EndpointsTest, DataShapes) {
  struct ShapeCase {
    const char* name;
    const char* path;
    // In nlohmann's brace syntax a list made up only of pairs that start with a string is an
    // object, and other lists are arrays: {{"id", 1}} is an object, {1, 2} an array.
    nlohmann::json answer;
    std::function<Outcome()> call;
    Outcome expected;
  };
  const ShapeCase cases[] = {
      {"list data null is an empty list",
       "/api_v2/order_list",
       {{"code", 0}, {"data", nullptr}},
       [] {
         const auto got = run(apiPurchaseList(kUid));
         if (!got) return Outcome(std::unexpected(got.error()));
         // Gives the code only when data is present and empty, and -1 otherwise, so the expected 0
         // proves an empty list and not just a successful call.
         return Outcome(got->data && got->data->empty() ? got->code : -1);
       },
       0},
      {"list data not a list is an empty list",
       "/api_v2/list_order",
       {{"code", 0}, {"data", {{"id", 1}}}},
       [] {
         const auto got = run(apiTicketList(kUid));
         if (!got) return Outcome(std::unexpected(got.error()));
         return Outcome(got->data && got->data->empty() ? got->code : -1);
       },
       0},
      {"list element that is not an object",
       "/api_v2/coupons_list",
       {{"code", 0}, {"data", {1}}},
       [] { return codeOf(apiCouponList(kUid)); },
       std::unexpected(BException::unknownErr)},
      {"object data absent",
       "/api_v2/user_info",
       {{"code", 0}},
       [] { return codeOf(apiUserInfo(kUid)); },
       std::unexpected(BException::unknownErr)},
      {"object data that is a list",
       "/api_v2/user_info",
       {{"code", 0}, {"data", {1, 2}}},
       [] { return codeOf(apiUserInfo(kUid)); },
       std::unexpected(BException::unknownErr)},
      {"object data missing a key",
       "/api_v2/user_info",
       {{"code", 0}, {"data", {{"uid", 1}}}},
       [] { return codeOf(apiUserInfo(kUid)); },
       std::unexpected(BException::unknownErr)},
      {"empty data absent",
       "/api_v2/account_cancle",
       {{"code", 0}},
       [] { return codeOf(apiAccountCancel(kUid)); },
       0},
      {"a backend error code skips the reader",
       "/api_v2/user_info",
       {{"code", 1018}, {"msg", "limit"}},
       [] { return codeOf(apiUserInfo(kUid)); },
       1018},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.control("/reset", nlohmann::json::object());
    auto answer = c.answer;
    answer["path"] = c.path;
    backend_.control("/answer", answer);
    const Outcome got = c.call();
    // Both sides must agree on success or failure before either is dereferenced; after that one
    // branch compares codes and the other the failures.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got)
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(enumText(got.error()), enumText(c.expected.error()));
  }
}

// No answer is set here, so the backend's defaults are read. Each call is checked in layers, first
// the result, then the optional data, then a field of the record, and each ASSERT guards the
// dereference after it.
TEST_F(EndpointsTest, RecordsReadFromAnswers) {
  const auto login = run(apiTokenLogin("tok"));
  ASSERT_TRUE(login.has_value()) << enumText(login.error());
  ASSERT_TRUE(login->data.has_value());
  EXPECT_EQ(login->msg, "success");
  EXPECT_EQ(login->data->user_info.uid, kUid);

  const auto redeemed = run(apiRedeemCoupon(kUid, 5));
  ASSERT_TRUE(redeemed.has_value()) << enumText(redeemed.error());
  ASSERT_TRUE(redeemed->data.has_value());
  EXPECT_EQ(redeemed->data->uid, kUid);

  const auto nodes = run(apiNodeList(kUid));
  ASSERT_TRUE(nodes.has_value()) << enumText(nodes.error());
  ASSERT_TRUE(nodes->data.has_value());
  EXPECT_FALSE(nodes->data->share_node.empty());
}

}  // namespace
}  // namespace tarnix::ui
