/*
 * Checks that read_surface_env reads an environment with its nested user and device records,
 * written as objects or as arrays, and that bad texts give the exact message. The env helper
 * builds a full text around the part a test wants to change. A last test does the same for
 * read_report_flow_response.
 */
#include "core/config/surface_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core::config {
namespace {

// The three numbers differ, so that two fields read in the wrong order would be noticed.
const std::string kUser = R"({"uid":7,"pflow":100,"flow":200})";
const std::string kDevice =
    R"({"did":"d1","host":"pc","version":"12","app_version":"1.0","platform":"linux"})";

// Extra goes in unchecked before the user key, so it must end with its own comma. User and device
// may be any JSON text, which lets the error cases pass arrays or broken records.
std::string env(const std::string& user = kUser, const std::string& device = kDevice,
                const std::string& extra = "") {
  return R"({"host":"https://api.test","rpath":"/var/lib/tarnix","token":"t0k",)" + extra +
         R"("user":)" + user + R"(,"device":)" + device + "}";
}

TEST(SurfaceEnv, ReadsObjectAndArrayForms) {
  auto e = read_surface_env(env());
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->host, "https://api.test");
  EXPECT_EQ(e->rpath, "/var/lib/tarnix");
  EXPECT_EQ(e->token, "t0k");
  EXPECT_EQ(e->user.uid, 7);
  EXPECT_EQ(e->user.pflow, 100);
  EXPECT_EQ(e->user.flow, 200);
  EXPECT_EQ(e->device.platform, "linux");
  EXPECT_FALSE(e->device.app_sign);

  // Positions replace keys here. The null holds the place of app_sign, which stands before
  // platform; without it "linux" would be taken for app_sign and the array would be one element
  // short.
  auto same = read_surface_env(R"([ "https://api.test", "/var/lib/tarnix", "t0k", [7, 100, 200],)"
                               R"( ["d1", "pc", "12", "1.0", null, "linux"] ])");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->user.flow, 200);
  EXPECT_EQ(same->device.app_version, "1.0");

  // Unknown keys are skipped at every level; the device's own "host" is
  // another field than the environment's.
  auto extra = read_surface_env(env(R"({"uid":-3,"pflow":0,"flow":0,"x":{"y":[[]]}})",
                                    R"({"did":"d","host":"h","version":"v","app_version":"a",)"
                                    R"("app_sign":null,"platform":"p","more":1})",
                                    R"("extra":{"k":[1,{"z":null}]},)"));
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_EQ(extra->user.uid, -3);
  EXPECT_EQ(extra->device.host, "h");
  EXPECT_EQ(extra->host, "https://api.test");
}

// In object form app_sign may be left out, but in array form it must be there. The number
// 9223372036854775808 is 2 to the power 63, one more than an i64 holds, and counts as a bad value,
// while 1.5 counts as a bad type. The null token is reported although user and device are missing
// as well.
TEST(SurfaceEnv, ErrorsName) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } const cases[] = {
      {"no token", R"({"host":"h","rpath":"r","user":)" + kUser + R"(,"device":)" + kDevice + "}",
       "missing field `token`"},
      {"device without platform",
       env(kUser, R"({"did":"d","host":"h","version":"v","app_version":"a"})"),
       "missing field `platform`"},
      {"uid 1.5", env(R"({"uid":1.5,"pflow":0,"flow":0})"),
       "invalid type: floating point `1.5`, expected i64"},
      {"uid as text", env(R"({"uid":"7","pflow":0,"flow":0})"),
       "invalid type: string \"7\", expected i64"},
      {"uid beyond i64", env(R"({"uid":9223372036854775808,"pflow":0,"flow":0})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"host twice", env(kUser, kDevice, R"("host":"again",)"), "duplicate field `host`"},
      {"short device array", env(kUser, R"(["d","h","v","a",null])"),
       "invalid length 5, expected struct Device with 6 elements"},
      {"app_sign required in array form", env(kUser, R"(["d","h","v","a"])"),
       "invalid length 4, expected struct Device with 6 elements"},
      {"null", "null", "invalid type: null, expected struct SurfaceEnv"},
      {"text after", env() + "}", "trailing characters"},
      {"token null", R"({"host":"h","rpath":"r","token":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = read_surface_env(c.text);
    // Stops before error() is called on a result that holds an environment.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, c.message);
  }
}

// The object has four keys while the struct has three elements, so an extra key is skipped here
// too. The messages must name ReportFlowResponse and not the similar user record.
TEST(SurfaceEnv, FlowResponseUsesItsOwnNames) {
  auto r = read_report_flow_response(R"({"uid":1,"pflow":2,"flow":3,"msg":"ok"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pflow, 2);
  EXPECT_EQ(read_report_flow_response("[1,2]").error().message,
            "invalid length 2, expected struct ReportFlowResponse with 3 elements");
  EXPECT_EQ(read_report_flow_response("true").error().message,
            "invalid type: boolean `true`, expected struct ReportFlowResponse");
}

}  // namespace
}  // namespace tarnix::core::config
