// Happens-before edges that ThreadSanitizer cannot see by itself. liburcu is
// built without instrumentation, so neither its hash table's publication of a
// node (store-release on insert, dependent load on lookup) nor its grace
// periods (a reclaimer runs only after every earlier reader has finished) are
// visible to the race detector. These calls tell it; outside TSan builds they
// compile to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TSAN 1
#endif
#endif

#if defined(VELMORA_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace velmora {

// Writes before tsan_release(p) happen before reads after tsan_acquire(p).
inline void tsan_release([[maybe_unused]] const void* p) {
#if defined(VELMORA_TSAN)
  __tsan_release(const_cast<void*>(p));
#endif
}

inline void tsan_acquire([[maybe_unused]] const void* p) {
#if defined(VELMORA_TSAN)
  __tsan_acquire(const_cast<void*>(p));
#endif
}

}  // namespace velmora
