// Global run queue: unbounded lock-free MPMC FIFO of opaque task pointers.
//
// Thin wrapper over xenium's ramalhete_queue (an array-of-nodes FAA queue).
// Emptied nodes are freed through epoch-based reclamation: a popper that
// unlinks a node cannot free it while another thread may still be reading
// it. Epoch-based is the cheapest xenium scheme for short, frequent critical
// sections like these, and xenium switches its fences to ordered accesses
// under ThreadSanitizer, so TSan builds stay report-free.
//
// The queue does not own the tasks: whoever owns the Injector must drain()
// it before destroying it, otherwise the tasks left inside are forgotten
// (the queue's own nodes are always freed).
#pragma once

#include <cassert>
#include <cstddef>

// The reclaimer uses standalone fences, which GCC flags under -fsanitize=thread
// (-Wtsan). Under TSan xenium also performs the equivalent ordered accesses,
// so the sanitizer sees the synchronisation; the warning is noise here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <xenium/ramalhete_queue.hpp>
#include <xenium/reclamation/generic_epoch_based.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace velmora {

template <class T>
class Injector {
public:
    Injector() = default;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // item must not be null. Never blocks; may allocate a node.
    void push(T* item) {
        assert(item != nullptr);
        queue_.push(item);
    }

    // Oldest task, or nullptr when empty.
    T* pop() {
        T* item = nullptr;
        return queue_.try_pop(item) ? item : nullptr;
    }

    // Pops until empty, calling fn(T*) for each task. Returns the count.
    template <class Fn>
    std::size_t drain(Fn&& fn) {
        std::size_t n = 0;
        while (T* item = pop()) {
            fn(item);
            ++n;
        }
        return n;
    }

private:
    using Reclaimer = xenium::reclamation::generic_epoch_based<>;
    xenium::ramalhete_queue<T*, xenium::policy::reclaimer<Reclaimer>> queue_;
};

}  // namespace velmora
