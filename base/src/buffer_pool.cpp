#include "base/buffer_pool.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <new>
#include <utility>

namespace tarnix::base {

namespace {

constexpr std::size_t kSmallest = 4096;
constexpr int kClasses = 6;  // 4 KiB .. 128 KiB
// Blocks of each size a thread keeps for reuse: enough for the buffers of a
// few busy connections, little enough that the pool is no memory sink.
constexpr std::size_t kKeptPerClass = 8;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif
#else
constexpr bool kKeep = true;
#endif

int size_class_of(std::size_t size) {
  if (size <= kSmallest) return 0;
  const int c = std::bit_width(size - 1) - std::bit_width(kSmallest - 1);
  return c < kClasses ? c : -1;
}

std::size_t class_bytes(int size_class) {
  return kSmallest << size_class;
}

// Blocks are mapped pages of their own, not heap memory: a large block
// freed into the heap is split for small objects that outlive it, and the
// heap then keeps pages resident that hold a few bytes each. Under
// AddressSanitizer they come from the heap, where overflows are caught.
std::uint8_t* new_block(std::size_t bytes) {
  if constexpr (!kKeep) return static_cast<std::uint8_t*>(::operator new(bytes));
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void delete_block(std::uint8_t* block, std::size_t bytes) {
  if constexpr (!kKeep) {
    ::operator delete(block);
  } else {
    ::munmap(block, bytes);
  }
}

struct Shelf {
  std::array<std::uint8_t*, kKeptPerClass> blocks{};
  std::size_t count = 0;
};

// Set once the thread's cache is gone: a buffer released later on that
// thread (a coroutine frame destroyed at exit) is freed, not kept.
thread_local bool cache_gone = false;

class ThreadCache {
 public:
  ~ThreadCache() {
    cache_gone = true;
    for (int c = 0; c < kClasses; ++c) {
      Shelf& shelf = shelves_[static_cast<std::size_t>(c)];
      for (std::size_t i = 0; i < shelf.count; ++i)
        delete_block(shelf.blocks[i], class_bytes(c));
    }
  }

  std::uint8_t* take(int size_class) {
    Shelf& shelf = shelves_[static_cast<std::size_t>(size_class)];
    if (shelf.count == 0) return nullptr;
    return shelf.blocks[--shelf.count];
  }

  bool keep(int size_class, std::uint8_t* block) {
    Shelf& shelf = shelves_[static_cast<std::size_t>(size_class)];
    if (shelf.count == kKeptPerClass) return false;
    shelf.blocks[shelf.count++] = block;
    return true;
  }

 private:
  std::array<Shelf, kClasses> shelves_{};
};

ThreadCache* thread_cache() {
  if (cache_gone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

}  // namespace

PooledBuffer::PooledBuffer(std::size_t size) : size_(size), size_class_(size_class_of(size)) {
  if (size_class_ < 0) {
    data_ = new_block(size);
    return;
  }
  if constexpr (kKeep)
    if (ThreadCache* cache = thread_cache()) data_ = cache->take(size_class_);
  if (data_ == nullptr) data_ = new_block(class_bytes(size_class_));
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    size_class_ = other.size_class_;
  }
  return *this;
}

void PooledBuffer::reset() {
  if (data_ == nullptr) return;
  bool kept = false;
  if constexpr (kKeep) {
    ThreadCache* cache = size_class_ >= 0 ? thread_cache() : nullptr;
    kept = cache != nullptr && cache->keep(size_class_, data_);
  }
  if (!kept) delete_block(data_, size_class_ >= 0 ? class_bytes(size_class_) : size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tarnix::base
