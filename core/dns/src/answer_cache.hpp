// The resolver's answer cache: records of a name and type until their
// expiry, or the fact that a trusted server said there are none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/lru_cache.hpp"
#include "core/dns/message.hpp"

namespace tarnix::core::dns {

class AnswerCache {
 public:
  struct Hit {
    // Null for a cached negative answer.
    std::shared_ptr<const std::vector<Record>> records;
    // For a negative answer: the name does not exist at all (NXDOMAIN), not
    // only lacks records of the type.
    bool no_such_name = false;
  };

  explicit AnswerCache(std::size_t capacity);

  // A live entry for `question`; an expired one counts as none.
  std::optional<Hit> get(const Question& question, base::Clock::time_point now);
  void put_records(const Question& question, std::vector<Record> records,
                   base::Clock::time_point expires, base::Clock::time_point now);
  void put_negative(const Question& question, bool no_such_name, base::Clock::time_point expires,
                    base::Clock::time_point now);

 private:
  struct Key {
    std::string name;  // DnsName::key()
    std::uint16_t type;
    std::uint16_t klass;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Entry {
    std::shared_ptr<const std::vector<Record>> records;
    base::Clock::time_point expires;
    bool no_such_name = false;
  };
  static Key key_of(const Question& question);
  void put(const Question& question, Entry entry, base::Clock::time_point now);

  const bool enabled_;
  std::mutex mutex_;
  // Entries leave by their own expiry, never for being idle.
  base::LruCache<Key, Entry, KeyHash> entries_;
};

}  // namespace tarnix::core::dns
