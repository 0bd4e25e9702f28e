// A hint inside a spin-wait loop: the core backs off briefly (and lets its
// sibling hyper-thread run) instead of hammering the loads it waits on.
#pragma once

namespace velmora {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace velmora
