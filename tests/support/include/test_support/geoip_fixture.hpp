// A small MaxMind DB written at test time by MaxMind's own Perl writer, with
// reserved ranges only (loopback, private, documentation), so nothing in it
// looks like a real assignment:
//
//   127.0.0.0/8       DE  AS64500
//   10.231.77.0/24    US  AS64501
//   10.231.78.0/24    CN  AS64502
//   10.231.79.0/24        AS64503   (no country)
//   10.231.80.0/24    CN            (no ASN)
//   2001:db8:cc::/48  CN  AS64502
//   2001:db8:de::/48  DE  AS64500
#pragma once

#include <filesystem>

namespace tarnix::test {

// Built once per test program (the writer takes about a second) and kept for
// its life.
const std::filesystem::path& test_geoip_database();

}  // namespace tarnix::test
