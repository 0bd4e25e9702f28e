#include "module/registry.h"

#include <atomic>

#include "runtime/runtime_object.h"

namespace velmora {

namespace {
// Release/acquire: a reader that sees the pointer sees the constructed object.
std::atomic<PyObject*> g_registered{nullptr};
}  // namespace

PyObject* registered_runtime() { return g_registered.load(std::memory_order_acquire); }

RuntimeState* registered_state() {
  PyObject* rt = registered_runtime();
  return rt ? &runtime_state(rt) : nullptr;
}

bool try_register_runtime(PyObject* runtime) {
  PyObject* expected = nullptr;
  return g_registered.compare_exchange_strong(expected, runtime, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
}

}  // namespace velmora
