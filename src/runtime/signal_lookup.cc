#include "runtime/signals.h"

namespace velmora {

Ref lookup_signal_event(SignalTable& table, uint8_t number) {
  Ref event;
  // The reference is taken inside the read-side section, before the entry
  // could be retired.
  table.signal_events.find(number, [&event](const Ref& e) { event = e.clone(); });
  return event;
}

}  // namespace velmora
