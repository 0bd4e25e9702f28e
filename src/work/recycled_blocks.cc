#include "work/recycled_blocks.h"

#include <cstdint>
#include <new>

#include "sync/fast_tls.h"

namespace velmora {

namespace {

// Enough for the waits and steps one thread frees between two of its own
// allocations in an ordinary program; beyond it, blocks go back to malloc.
constexpr uint32_t kKeep = 64;

struct FreeBlock {
  FreeBlock* next;
};

enum ListState : uint8_t { kUnused, kKept, kEnded };

// Read on every wait and step: plain thread-locals in the initial-exec model (one
// load each); the owner below, made on the first block given back, frees
// the list when the thread ends.
thread_local FreeBlock* t_free VELMORA_FAST_TLS = nullptr;
thread_local uint32_t t_count VELMORA_FAST_TLS = 0;
thread_local ListState t_state VELMORA_FAST_TLS = kUnused;

void free_list() {
  while (FreeBlock* b = t_free) {
    t_free = b->next;
    ::operator delete(b);
  }
  t_count = 0;
}

struct ListOwner {
  ~ListOwner() {
    free_list();
    // A record freed later in this thread's end goes straight to malloc.
    t_state = kEnded;
  }
};

// Under AddressSanitizer every block comes from malloc, so that a use after
// free is still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

}  // namespace

void* take_recycled_block(size_t size) {
  static_assert(sizeof(FreeBlock) <= kRecycledBlockSize);
  if (kRecycle && size <= kRecycledBlockSize) {
    if (FreeBlock* b = t_free) {
      t_free = b->next;
      --t_count;
      return b;
    }
    return ::operator new(kRecycledBlockSize);
  }
  return ::operator new(size);
}

void give_recycled_block(void* block, size_t size) noexcept {
  if (!kRecycle || size > kRecycledBlockSize) {
    ::operator delete(block);
    return;
  }
  if (t_state != kKept) {
    if (t_state == kEnded) {
      ::operator delete(block);
      return;
    }
    thread_local ListOwner owner;
    (void)owner;
    t_state = kKept;
  }
  if (t_count >= kKeep) {
    ::operator delete(block);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = t_free;
  t_free = b;
  ++t_count;
}

}  // namespace velmora
