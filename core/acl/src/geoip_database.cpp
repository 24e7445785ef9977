/*
 * Answers country and AS number queries from a memory-mapped MaxMind database. Both queries first
 * find the record for the address, then read one field from it and check its type before use.
 * Every failure becomes an empty result, so callers cannot tell a lookup error from an address
 * that is not listed.
 */
#include "core/acl/geoip_database.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace tarnix::core::acl {
namespace {

// The record of the network holding `ip`, if any.
std::optional<MMDB_entry_s> find_entry(MMDB_s& db, const boost::asio::ip::address& ip) {
  // Large enough and aligned for either address family; zeroing leaves the port and other unused
  // fields defined.
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    const auto bytes = ip.to_v4().to_bytes();
    // to_bytes already yields network byte order, so no swap is needed.
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    const auto v6 = ip.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    in6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  int error = MMDB_SUCCESS;
  const auto result =
      MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&storage), &error);
  // An IPv6 address looked up in an IPv4-only database reports an error and ends here too.
  if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  // The entry refers back to the database, so it is usable only while that stays open.
  return result.entry;
}

}  // namespace

void GeoIpDatabase::Close::operator()(MMDB_s* db) const noexcept {
  // MMDB_close releases what opening acquired but not the struct itself, which is deleted
  // separately.
  MMDB_close(db);
  delete db;
}

std::optional<GeoIpDatabase> GeoIpDatabase::open(const std::filesystem::path& file) {
  // A plain unique_ptr until opening succeeds: after a failed MMDB_open only the struct is left to
  // free, and MMDB_close must not run.
  auto db = std::make_unique<MMDB_s>();
  // MMDB_MODE_MMAP: the file is mapped read-only, not read into memory.
  if (MMDB_open(file.c_str(), MMDB_MODE_MMAP, db.get()) != MMDB_SUCCESS) return std::nullopt;
  return GeoIpDatabase(std::unique_ptr<MMDB_s, Close>(db.release()));
}

std::optional<std::string> GeoIpDatabase::country_iso_code(
    const boost::asio::ip::address& ip) const {
  auto entry = find_entry(*db_, ip);
  if (!entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&*entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
      !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return std::nullopt;
  }
  // Strings in the map are not null-terminated, so the length must come from data_size.
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint32_t> GeoIpDatabase::asn(const boost::asio::ip::address& ip) const {
  auto entry = find_entry(*db_, ip);
  if (!entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&*entry, &data, "autonomous_system_number", nullptr) != MMDB_SUCCESS ||
      !data.has_data) {
    return std::nullopt;
  }
  // Published databases store uint32; a narrower or wider unsigned value that
  // fits is the same number.
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      // 4294967295 still fits; 4294967296 gives nothing rather than wrapping to 0.
      if (data.uint64 <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(data.uint64);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace tarnix::core::acl
