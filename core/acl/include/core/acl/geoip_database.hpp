// A MaxMind DB (GeoIP country and ASN) read through a read-only memory map of
// the file. Lookups only read the map, so one database serves any number of
// threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct MMDB_s;

namespace tarnix::core::acl {

class GeoIpDatabase {
 public:
  // Maps and opens the file. A missing or unreadable file, or one that is not
  // a MaxMind DB (no or invalid metadata), gives nothing.
  static std::optional<GeoIpDatabase> open(const std::filesystem::path& file);

  GeoIpDatabase(GeoIpDatabase&&) noexcept = default;
  GeoIpDatabase& operator=(GeoIpDatabase&&) noexcept = default;
  GeoIpDatabase(const GeoIpDatabase&) = delete;
  GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;
  ~GeoIpDatabase() = default;

  // "country" -> "iso_code" of the record holding the address, as stored
  // (MaxMind writes upper case). IPv4 addresses are found in IPv6 databases
  // under ::a.b.c.d. Nothing when the address is in no network of the
  // database, the record has no such string, or the lookup fails.
  std::optional<std::string> country_iso_code(const boost::asio::ip::address& ip) const;

  // "autonomous_system_number" of the record holding the address; nothing as
  // for country_iso_code.
  std::optional<std::uint32_t> asn(const boost::asio::ip::address& ip) const;

 private:
  struct Close {
    void operator()(MMDB_s* db) const noexcept;
  };
  explicit GeoIpDatabase(std::unique_ptr<MMDB_s, Close> db) : db_(std::move(db)) {}

  // Held on the heap: the reader's state stays put however often the
  // database object moves.
  std::unique_ptr<MMDB_s, Close> db_;
};

}  // namespace tarnix::core::acl
