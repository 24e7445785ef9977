// A least-recently-used cache whose entries also expire after a time without
// use. Not thread-safe: callers keep one per thread or lock it. Time comes in
// as a parameter, so expiry is tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarnix::base {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  LruCache(std::size_t capacity, duration idle_limit)
      : capacity_(capacity), idle_limit_(idle_limit) {}

  // The live value of key, its last use set to now; nothing when absent or
  // idle for longer than the limit (the expired entry is dropped).
  V* get(const K& key, time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto entry = it->second;
    if (now - entry->last_use > idle_limit_) {
      order_.erase(entry);
      index_.erase(it);
      return nullptr;
    }
    entry->last_use = now;
    order_.splice(order_.begin(), order_, entry);
    return &entry->value;
  }

  // Inserts or replaces key's value, pushing out the least recently used
  // entry when full.
  V& put(K key, V value, time_point now) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (order_.size() == capacity_ && capacity_ != 0) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), now});
    index_.emplace(std::move(key), order_.begin());
    return order_.front().value;
  }

  // Drops every entry idle for longer than the limit. Recency order is
  // last-use order, so they are all at the least recently used end.
  void purge_expired(time_point now) {
    while (!order_.empty() && now - order_.back().last_use > idle_limit_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    K key;
    V value;
    time_point last_use;
  };
  std::size_t capacity_;
  duration idle_limit_;
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace tarnix::base
