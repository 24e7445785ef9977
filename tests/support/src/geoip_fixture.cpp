/*
 * Builds a small country and ASN database for tests by writing a Perl script to a temporary
 * directory and running it. The first call of test_geoip_database() does the work; later calls in
 * the same process return the same path.
 */
#include "test_support/geoip_fixture.hpp"

#include "test_support/temp_dir.hpp"

namespace tarnix::test {
namespace {

// The writer drops reserved networks unless told not to.
constexpr const char* kWriterScript = R"PERL(
use MaxMind::DB::Writer::Tree;
my %types = (country => "map", iso_code => "utf8_string", autonomous_system_number => "uint32");
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => "Test-Country-ASN",
  languages => ["en"], description => {en => "test"}, remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{$_[0]} });
$tree->insert_network("127.0.0.0/8", {country => {iso_code => "DE"}, autonomous_system_number => 64500});
$tree->insert_network("10.231.77.0/24", {country => {iso_code => "US"}, autonomous_system_number => 64501});
$tree->insert_network("10.231.78.0/24", {country => {iso_code => "CN"}, autonomous_system_number => 64502});
$tree->insert_network("10.231.79.0/24", {autonomous_system_number => 64503});
$tree->insert_network("10.231.80.0/24", {country => {iso_code => "CN"}});
$tree->insert_network("2001:db8:cc::/48", {country => {iso_code => "CN"}, autonomous_system_number => 64502});
$tree->insert_network("2001:db8:de::/48", {country => {iso_code => "DE"}, autonomous_system_number => 64500});
open my $out, ">:raw", $ARGV[0] or die;
$tree->write_tree($out);
)PERL";

// The member order matters: `file` is computed from `dir`, so `dir` must be declared first. Both
// are set before the constructor body uses them.
struct Database {
  Database() {
    write_file(dir / "write.pl", kWriterScript);
    // run_command throws when perl fails, for instance because the writer module is not installed.
    run_command("perl '" + (dir / "write.pl").string() + "' '" + file.string() + "'");
  }
  TempDir dir{"tarnix-geoip"};
  std::filesystem::path file = dir / "test.mmdb";
};

}  // namespace

const std::filesystem::path& test_geoip_database() {
  // Initialised once even if several threads call at the same time. If the constructor throws, the
  // next call tries again.
  static const Database database;
  return database.file;
}

}  // namespace tarnix::test
