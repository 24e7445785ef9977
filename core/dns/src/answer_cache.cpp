/*
 * Stores and looks up resolver answers in one LRU, keyed by lower-cased name, type and class and
 * guarded by a mutex. Positive and negative answers both become an Entry and go in through the
 * same put; a null record pointer marks the negative ones. Callers pass in the current time, so no
 * clock is read here.
 */
#include "answer_cache.hpp"

#include <functional>

namespace tarnix::core::dns {

AnswerCache::AnswerCache(std::size_t capacity)
    : enabled_(capacity != 0), entries_(capacity, base::Clock::duration::max()) {}

std::size_t AnswerCache::KeyHash::operator()(const Key& key) const {
  // Type and class fill separate bits before the multiplication: AAAA (28) in class IN (1) gives
  // 0x1C0001.
  return std::hash<std::string>{}(key.name) ^
         (std::size_t{key.type} << 16 | key.klass) * 0x9e3779b97f4a7c15ull;
}

AnswerCache::Key AnswerCache::key_of(const Question& question) {
  return {question.name.key(), question.type, question.klass};
}

std::optional<AnswerCache::Hit> AnswerCache::get(const Question& question,
                                                 base::Clock::time_point now) {
  if (!enabled_) return std::nullopt;
  const Key key = key_of(question);
  std::lock_guard lock(mutex_);
  const Entry* entry = entries_.get(key, now);
  // An entry expiring exactly now is already dead, the same limit put applies.
  if (entry == nullptr || now >= entry->expires) return std::nullopt;
  // The hit shares the records, so they outlive a later eviction.
  return Hit{entry->records, entry->no_such_name};
}

void AnswerCache::put_records(const Question& question, std::vector<Record> records,
                              base::Clock::time_point expires, base::Clock::time_point now) {
  put(question, Entry{std::make_shared<const std::vector<Record>>(std::move(records)), expires},
      now);
}

void AnswerCache::put_negative(const Question& question, bool no_such_name,
                               base::Clock::time_point expires, base::Clock::time_point now) {
  put(question, Entry{nullptr, expires, no_such_name}, now);
}

void AnswerCache::put(const Question& question, Entry entry, base::Clock::time_point now) {
  // A capacity of 0 would make the LRU unbounded rather than empty.
  if (!enabled_ || entry.expires <= now) return;
  Key key = key_of(question);
  std::lock_guard lock(mutex_);
  entries_.put(std::move(key), std::move(entry), now);
}

}  // namespace tarnix::core::dns
