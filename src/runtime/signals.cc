// The table from signal numbers to Events: Runtime._sig_add / _sig_rem, and
// the run loop's lookup.
#include "runtime/signals.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "events/event.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

bool signal_number(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   uint8_t* out) {
  static const char* const names[] = {"sig"};
  PyObject* a[1];
  return bind_args({function, names, 1, 1}, args, nargs, kwnames, a) && to_u8(a[0], "sig", out);
}

}  // namespace

Ref lookup_signal_event(SignalTable& table, uint8_t number) {
  Ref event;
  // The reference is taken inside the read-side section, before the entry
  // could be retired.
  table.signal_events.find(number, [&event](const Ref& e) { event = e.clone(); });
  return event;
}

VELMORA_METHOD(runtime_sig_add) {
  uint8_t number;
  if (!signal_number("_sig_add", args, nargs, kwnames, &number)) return nullptr;
  Ref event = new_event();
  if (!event) return nullptr;
  // A replaced Event comes back once no lookup can still see it; it is
  // released here, untouched.
  runtime_state(self).signal_table.signal_events.insert(number, event.clone());
  return event.release();
}

VELMORA_METHOD(runtime_sig_rem) {
  uint8_t number;
  if (!signal_number("_sig_rem", args, nargs, kwnames, &number)) return nullptr;
  return PyBool_FromLong(runtime_state(self).signal_table.signal_events.remove(number).has_value());
}

}  // namespace velmora
