// The acl folder as the UI fills it: the default files from the assets, read
// by the service's own rule and GeoIP readers, and the platform rule file
// downloaded from a local HTTPS server.
#include "ui/state/rule_files.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_peer.hpp"
#include "core/acl/acl_rules.hpp"
#include "core/acl/geoip_database.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"
#include "reply_watch.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::ui {
namespace {

namespace fs = std::filesystem;
using tarnix::test::read_file;
using tarnix::test::TempDir;
using tarnix::test::write_file;

// What ensureAclDefaults leaves in a fresh acl folder. acl_platform.conf is not among them, since
// it comes by download.
const char* const kDefaultFiles[] = {"acl_default.conf", "acl_manual.conf", "acl_auto_white.conf",
                                     "geoip-cn-private.mmdb"};

// Gives lower-case hex, as toHex does; tests that need upper case convert it themselves. The bytes
// are taken with their length, so the binary database hashes correctly in spite of zero bytes.
std::string md5Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

// Names in the folder other than the expected ones: leftovers of a write.
std::vector<std::string> strayFiles(const fs::path& dir, const std::vector<std::string>& known) {
  // Reports extra names only: an expected file that is missing goes unnoticed here and needs its
  // own check.
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) stray.push_back(name);
  }
  return stray;
}

// Every test gets its own data and cache homes, so the root lies in them.
class RuleFiles : public ::testing::Test {
 protected:
  // The environment belongs to the whole process and some tests point these variables elsewhere,
  // so they are overwritten before every test. home_ is a member and already exists at this point.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  }
  // Worked out anew on each call, because the root follows the environment of the moment.
  fs::path acl() const { return fs::path(resolveRootPath()) / "acl"; }

  TempDir home_{"tarnix-acl"};
};

TEST_F(RuleFiles, RootPathIsTheDataDirectoryElseTheCache) {
  const std::string root = resolveRootPath();
  EXPECT_TRUE(root.starts_with((home_ / "data").string() + "/")) << root;
  EXPECT_FALSE(root.ends_with("/"));
  EXPECT_TRUE(fs::is_directory(root));
  // The result ends in a slash, so a file name can be appended directly. The call also creates the
  // folder, which resolveRootPath alone does not.
  EXPECT_EQ(aclDirPath(), root + "/acl/");
  EXPECT_TRUE(fs::is_directory(root + "/acl"));

  // A data home that cannot hold a folder moves the root to the cache.
  write_file(home_ / "blocked", "");
  ::setenv("XDG_DATA_HOME", (home_ / "blocked").c_str(), 1);
  // "blocked" is a regular file, so no folder can be made below it, whatever rights the test runs
  // with. The variable is read again on this call; a root remembered from the first one would fail
  // here.
  const std::string fallback = resolveRootPath();
  EXPECT_TRUE(fallback.starts_with((home_ / "cache").string() + "/")) << fallback;
}

// With no data, cache or configuration folder, the root is a folder of the
// user's own in the temporary directory; a name someone else could write to
// is not taken.
TEST_F(RuleFiles, WithoutTheUsersFoldersTheRootIsAPrivateTemporaryOne) {
  write_file(home_ / "blocked", "");
  ::setenv("XDG_DATA_HOME", (home_ / "blocked").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / "blocked").c_str(), 1);
  // SetUp does not set XDG_CONFIG_HOME or TMPDIR, so their old values are kept and put back at the
  // end. The checks in between are EXPECTs, so a failed one still reaches the restoring lines.
  const std::string config = ::getenv("XDG_CONFIG_HOME") ? ::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (home_ / "blocked").c_str(), 1);
  const std::string tmp = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", home_.path().c_str(), 1);
  // The user id in the name keeps users who share a temporary directory apart.
  const fs::path fixed = home_ / ("tarnix-" + std::to_string(::getuid()));

  EXPECT_EQ(resolveRootPath(), fixed.string());
  // The mask leaves only the nine permission bits, without set-id or sticky bits. owner_all is
  // 0700: nothing for group or others.
  EXPECT_EQ(fs::status(fixed).permissions() & fs::perms::all, fs::perms::owner_all);

  // Opened up to others: a fresh private folder instead.
  fs::permissions(fixed, fs::perms::all);
  // The opened folder is passed over, not tightened and reused, since new permissions would not
  // remove what others had already put in it. The new name only has to begin with the fixed one
  // and a dash.
  const std::string fresh = resolveRootPath();
  EXPECT_TRUE(fresh.starts_with(fixed.string() + "-")) << fresh;
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (tmp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", tmp.c_str(), 1);
}

TEST_F(RuleFiles, FirstStartCopiesTheDefaultsAndLaterStartsKeepThem) {
  ASSERT_TRUE(ensureAclDefaults());
  const fs::path dir = acl();
  const fs::path assets = TARNIX_UI_ASSET_FILES;
  for (const char* name : {"acl_default.conf", "acl_auto_white.conf", "geoip-cn-private.mmdb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dir / name), read_file(assets / name));
  }
  // The manual file starts with just the section heading, ready for the user's own rules.
  EXPECT_EQ(read_file(dir / "acl_manual.conf"), "[Rule]");
  const std::vector<std::string> known(std::begin(kDefaultFiles), std::end(kDefaultFiles));
  // No temporary file may stay behind after the copies.
  EXPECT_EQ(strayFiles(dir, known), std::vector<std::string>{});

  // Files changed by the user or an update stay; a deleted one comes back.
  write_file(dir / "acl_manual.conf", "[Rule]\nDOMAIN,mine.test,PROXY");
  write_file(dir / "acl_auto_white.conf", "[Rule]\nDOMAIN,updated.test,DIRECT");
  // Only presence decides on a later start: the two changed files are kept although they differ
  // from the assets, and the removed one is copied again.
  fs::remove(dir / "acl_default.conf");
  ASSERT_TRUE(ensureAclDefaults());
  EXPECT_EQ(read_file(dir / "acl_manual.conf"), "[Rule]\nDOMAIN,mine.test,PROXY");
  EXPECT_EQ(read_file(dir / "acl_auto_white.conf"), "[Rule]\nDOMAIN,updated.test,DIRECT");
  EXPECT_EQ(read_file(dir / "acl_default.conf"), read_file(assets / "acl_default.conf"));
  EXPECT_EQ(strayFiles(dir, known), std::vector<std::string>{});
}

// A regular file takes the name of the folder, so the folder cannot be created. The root is
// resolved first because it has to exist before that file can be written. The error is a text that
// must name the default file that could not be put in place.
TEST_F(RuleFiles, AFolderThatCannotBeMadeFailsTheDefaults) {
  const fs::path root = resolveRootPath();
  write_file(root / "acl", "not a folder");
  const auto result = ensureAclDefaults();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("acl_default.conf"), std::string::npos) << result.error();
}

TEST_F(RuleFiles, DefaultsLoadInTheServiceRuleEngine) {
  ASSERT_TRUE(ensureAclDefaults());
  const fs::path dir = acl();
  for (const char* name : {"acl_default.conf", "acl_auto_white.conf"}) {
    EXPECT_TRUE(checkAclFile((dir / name).string(), AclFileKind::RuleFile)) << name;
  }
  EXPECT_TRUE(checkAclFile((dir / "geoip-cn-private.mmdb").string(), AclFileKind::GeoIpDatabase));

  // The order the service loads them in: manual, platform, then main.
  core::acl::RuleBuilder builder;
  // The platform step has no file here, as none was downloaded; acl_auto_white.conf stands in the
  // place of the main rules.
  for (const char* name : {"acl_manual.conf", "acl_auto_white.conf"}) {
    std::ifstream in(dir / name, std::ios::binary);
    core::acl::load_rule_file(builder, in, true);
  }
  auto geoip = core::acl::GeoIpDatabase::open(dir / "geoip-cn-private.mmdb");
  ASSERT_TRUE(geoip);
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  // Private IPv4 and IPv6 ranges share the code "PRIVATE", while an address outside the database
  // gives no code at all. These lookups have to come before the database is moved into the rules
  // below.
  EXPECT_EQ(geoip->country_iso_code(ip("192.168.7.1")), "PRIVATE");
  EXPECT_EQ(geoip->country_iso_code(ip("fd12::1")), "PRIVATE");
  EXPECT_EQ(geoip->country_iso_code(ip("203.0.113.9")), std::nullopt);
  // The builder and the database are both moved from here, so everything after this goes through
  // rules.
  const auto rules = core::acl::build_acl_rules(std::move(builder), std::move(geoip), std::nullopt);

  using core::acl::RulePolicy;
  const auto direct = std::optional<RulePolicy>(RulePolicy::Direct);
  EXPECT_EQ(core::acl::match_domain_rules(*rules, "printer.local"), direct);
  // No value means that no rule matched, which is different from a Direct decision.
  EXPECT_EQ(core::acl::match_domain_rules(*rules, "www.example.com"), std::nullopt);
  EXPECT_EQ(core::acl::match_ip_cidr(rules->cidr_v4_rules, rules->cidr_v6_rules, ip("10.9.8.7")),
            direct);
  EXPECT_EQ(core::acl::match_ip_cidr(rules->cidr_v4_rules, rules->cidr_v6_rules, ip("fe80::1")),
            direct);
  EXPECT_EQ(core::acl::geo_rule_lookup(*rules, core::Address::ip(ip("100.64.1.1"), 443)), direct);
  EXPECT_EQ(core::acl::geo_rule_lookup(*rules, core::Address::ip(ip("203.0.113.9"), 443)),
            std::nullopt);
}

TEST_F(RuleFiles, PlatformRulesNeedAnUpdateUnlessTheDigestMatchesAsWritten) {
  const fs::path file = fs::path(aclDirPath()) / "acl_platform.conf";
  // An empty digest asks for no update, both here without a file and at the end with one. A digest
  // without a file does ask for one.
  EXPECT_FALSE(platformAclNeedsUpdate(""));
  EXPECT_TRUE(platformAclNeedsUpdate("0123456789abcdef0123456789abcdef"));

  const std::string rules = "[Rule]\nDOMAIN,platform.test,DIRECT\n";
  write_file(file, rules);
  const std::string lower = md5Hex(rules);
  std::string upper = lower;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(platformAclNeedsUpdate(lower));
  // The digest is compared as text, so the same digest in upper case counts as different here.
  // downloadPlatformAcl, tested below, accepts either case.
  EXPECT_TRUE(platformAclNeedsUpdate(upper));
  EXPECT_TRUE(platformAclNeedsUpdate(md5Hex("other")));
  EXPECT_FALSE(platformAclNeedsUpdate(""));
}

// A static HTTPS server on loopback with the test CA's server certificate.
class FileServer {
 public:
  // The test CA has to be trusted before the first request, or the server's certificate would be
  // refused. The script binds port 0, so the system picks a free port, and prints it only once the
  // socket is listening. The flush gets that line into the log at once.
  FileServer() {
    ui::test::trustTestCa();
    const auto& certs = ui::test::backendCerts();
    write_file(dir_ / "serve.py", R"PY(
import http.server, ssl, sys
root, cert, key = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY");
    fs::create_directories(dir_ / "www");
    process_ = std::make_unique<tarnix::test::PeerProcess>(
        std::vector<std::string>{"python3", (dir_ / "serve.py").string(), (dir_ / "www").string(),
                                 (certs.dir / "server.pem").string(),
                                 (certs.dir / "server.key").string()},
        dir_ / "serve.log");
    EXPECT_TRUE(process_->wait_log("ready ")) << process_->log();
    const std::string log = process_->log();
    // The number starts six characters after the start of "ready ", and stoi stops at the line's
    // end: "ready 40123" gives 40123.
    port_ = std::stoi(log.substr(log.find("ready ") + 6));
  }
  // The handler reads from www on each request, so files can be added while the server runs.
  void put(const std::string& name, const std::string& body) {
    write_file(dir_ / "www" / name, body);
  }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  TempDir dir_{"tarnix-acl-server"};
  // Declared after dir_ and therefore destroyed first, while the script, the www folder and the
  // log still exist.
  std::unique_ptr<tarnix::test::PeerProcess> process_;
  int port_ = 0;
};

TEST_F(RuleFiles, DownloadReplacesThePlatformRulesOnlyWhenTheyCheckOut) {
  FileServer server;
  const std::string good =
      "[Rule]\nDOMAIN-SUFFIX,platform.test,DIRECT\nIP-CIDR,198.51.100.0/24,PROXY\n";
  // Served with its correct digest, this page shows that a matching digest is not enough: the
  // content must also be a rule file.
  const std::string page = "<html><body>maintenance</body></html>\n";
  server.put("good.conf", good);
  server.put("page.conf", page);
  std::string goodUpper = md5Hex(good);
  for (char& c : goodUpper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // formatErr stands for content that arrived but failed the digest or the format, and netErr for
  // a request without a usable reply. The plain http address has nothing to answer it either, so
  // clientInnerErr instead of netErr shows that the scheme is refused before any connection.
  const struct {
    const char* name;
    std::string url;
    std::string md5;
    std::optional<BException> failure;  // nothing: the new file is in place
  } cases[] = {
      {"good", server.url("good.conf"), md5Hex(good), std::nullopt},
      {"digest in upper case", server.url("good.conf"), goodUpper, std::nullopt},
      {"wrong digest", server.url("good.conf"), md5Hex("something else"), BException::formatErr},
      {"no digest", server.url("good.conf"), "", BException::formatErr},
      {"not a rule file", server.url("page.conf"), md5Hex(page), BException::formatErr},
      {"not found", server.url("missing.conf"), md5Hex(good), BException::netErr},
      {"nothing listens", ui::test::deadHostUrl() + "/good.conf", md5Hex(good), BException::netErr},
      {"plain http", "http://127.0.0.1:1/good.conf", md5Hex(good), BException::clientInnerErr},
  };
  const fs::path file = fs::path(aclDirPath()) / "acl_platform.conf";
  const std::string old = "[Rule]\nDOMAIN,old.test,DIRECT\n";
  ui::test::ReplyWatch replies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, because a successful case replaces it and the next failing case
    // must find the old rules again.
    write_file(file, old);
    const auto result = ui::test::run(downloadPlatformAcl(c.url, c.md5));
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.failure) << result.error().text;
      EXPECT_EQ(read_file(file), old);
    } else {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(read_file(file), good);
      EXPECT_FALSE(platformAclNeedsUpdate(md5Hex(good)));
    }
    // This test never copies the defaults, so the platform file is the only name allowed, after
    // failures as well as successes.
    EXPECT_EQ(strayFiles(file.parent_path(), {"acl_platform.conf"}), std::vector<std::string>{});
  }
  // Without this check, a watch that saw no replies would let the next one pass for nothing.
  EXPECT_GT(replies.finished(), 0);
  EXPECT_EQ(replies.deletedInsideFinished(), 0);

  // Without an old file a failed download leaves none.
  fs::remove(file);
  // The digest matches, so the download gets as far as the format check. The refused content must
  // not show up under the final name.
  EXPECT_FALSE(ui::test::run(downloadPlatformAcl(server.url("page.conf"), md5Hex(page))));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RuleFiles, InstalledGeoIpDatabaseMustOpen) {
  ASSERT_TRUE(ensureAclDefaults());
  const fs::path dir = acl();
  const std::string database = read_file(dir / "geoip-cn-private.mmdb");
  // A MaxMind database keeps its metadata at the end, so the first half cannot be opened. The
  // digest passed below is that of the broken bytes, which leaves opening the file as the only
  // check that can refuse it.
  const std::string broken = database.substr(0, database.size() / 2);

  const auto refused =
      installAclFile("geoip-cn-private.mmdb", broken, md5Hex(broken), AclFileKind::GeoIpDatabase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BException::formatErr);
  // The working database has to survive a refused install unchanged.
  EXPECT_EQ(read_file(dir / "geoip-cn-private.mmdb"), database);

  const std::string copy = database;
  EXPECT_TRUE(
      installAclFile("geoip-cn-private.mmdb", copy, md5Hex(copy), AclFileKind::GeoIpDatabase));
  const std::vector<std::string> known(std::begin(kDefaultFiles), std::end(kDefaultFiles));
  EXPECT_EQ(strayFiles(dir, known), std::vector<std::string>{});
}

TEST_F(RuleFiles, TextFilesAreReplacedWhole) {
  // The "nested" folder does not exist yet, so the first write has to create it.
  const std::string path = (home_ / "nested" / "rules.conf").string();
  ASSERT_TRUE(writeTextFile(path, "[Rule]\nDOMAIN,ä.test,DIRECT", true));
  EXPECT_EQ(readTextFile(path), "[Rule]\nDOMAIN,ä.test,DIRECT");
  // The second text is shorter than the first: a write that did not cut the file would leave the
  // old rule behind "[Rule]".
  ASSERT_TRUE(writeTextFile(path, "[Rule]"));
  EXPECT_EQ(readTextFile(path), "[Rule]");
  // A missing file gives no value, which keeps it apart from an empty file.
  EXPECT_FALSE(readTextFile((home_ / "none").string()));
}

}  // namespace
}  // namespace tarnix::ui
