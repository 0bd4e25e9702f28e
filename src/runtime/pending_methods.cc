// Methods whose subsystems are not built yet.
#include "runtime/runtime_methods.h"

namespace velmora {

// Generates method bodies that ignore their arguments and raise NotImplementedError, with the
// macro argument spelled into the message, as in "runtime_sig_add is not available yet"; no
// runtime state is touched.
#define PENDING(name)                                                          \
  VELMORA_METHOD(name) {                                                       \
    (void)self, (void)args, (void)nargs, (void)kwnames;                        \
    PyErr_SetString(PyExc_NotImplementedError, #name " is not available yet"); \
    return nullptr;                                                            \
  }

PENDING(runtime_spawn_blocking)
PENDING(runtime_sig_add)
PENDING(runtime_sig_rem)

}  // namespace velmora
