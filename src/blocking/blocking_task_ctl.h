// `BlockingTaskCtl`: the abort handle of one blocking job.
#pragma once

#include "binding/ref.h"

namespace velmora {

// The `BlockingTaskCtl` class (borrowed; built once per process, nullptr with
// an exception set on failure).
PyObject* blocking_task_ctl_type();
// A new control with no thread recorded; empty with an exception set on failure.
Ref new_blocking_task_ctl();

// The job's call is about to start on the thread whose Python identifier is
// `ident`: from now on abort() raises CancelledError there.
void ctl_call_started(PyObject* ctl, unsigned long ident);

// The job's call has returned. After this no abort() of this control can
// reach the thread, and an abort that landed too late to interrupt the call
// is discarded, so it cannot fire in the thread's next job.
void ctl_call_ended(PyObject* ctl);

}  // namespace velmora
