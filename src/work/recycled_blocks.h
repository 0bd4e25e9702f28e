// Memory for the native records made and freed once per wait or resume
// (the wait's WaitState, the SendTask or ThrowTask that resumes it): each
// thread keeps a short list of freed blocks and takes from it before asking
// malloc.
//
// Purely a thread's own business: a block freed on another thread than the
// one that made it joins the freeing thread's list (whatever handed the
// record over, a queue or a reference count, ordered its uses). The blocks
// hold no Python object, and a thread's list is freed when the thread ends.
#pragma once

#include <cstddef>

namespace velmora {

// Blocks of up to this many bytes come from the lists.
inline constexpr size_t kRecycledBlockSize = 96;

void* take_recycled_block(size_t size);
void give_recycled_block(void* block, size_t size) noexcept;

// Class-scope operators for a record allocated this way.
#define VELMORA_RECYCLED_BLOCKS                                                        \
  static void* operator new(size_t size) { return ::velmora::take_recycled_block(size); } \
  static void operator delete(void* block, size_t size) noexcept {                     \
    ::velmora::give_recycled_block(block, size);                                       \
  }

}  // namespace velmora
