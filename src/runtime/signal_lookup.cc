#include "runtime/runtime_state.h"
#include "runtime/signals.h"

namespace velmora {

Ref lookup_signal_event(RuntimeState& rt, uint8_t number) {
  Ref event;
  // The reference is taken inside the read-side section, before the entry
  // could be retired.
  rt.signal_events.find(number, [&event](const Ref& e) { event = e.clone(); });
  return event;
}

}  // namespace velmora
