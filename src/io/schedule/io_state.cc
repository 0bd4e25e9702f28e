#include "io/schedule/io_state.h"

namespace velmora {

// Registrations are emptied before the registry lets go of a record, so the
// last share is normally released with empty slots, possibly on a thread that
// is not attached. Should anything still be armed, attach to release it.
IoState::~IoState() {
  if (!read_wake && !write_wake && !read_callback && !write_callback) return;
  if (Py_IsFinalizing()) {
    // Attaching now would end this thread (see Ref): leave them to the exit.
    read_wake.release();
    write_wake.release();
    read_callback.release();
    write_callback.release();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  read_wake.reset();
  write_wake.reset();
  read_callback.reset();
  write_callback.reset();
  PyGILState_Release(gil);
}

}  // namespace velmora
