/*
 * Fills g_names from one table pairing each slot with its Python string; a slot's name and text
 * can differ, as throw_method holds "throw".
 */
#include "names.h"

namespace velmora::taskcore {

// Static storage starts every slot null, which intern_names() reads as not yet interned.
Names g_names;

bool intern_names() {
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&g_names.end_with, "_end_with"},
      {&g_names.take_checkpoint, "_take_checkpoint"},
      {&g_names.before_wait, "_before_wait"},
      {&g_names.cancel_before_start, "_cancel_before_start"},
      {&g_names.callback_failed, "_callback_failed"},
      {&g_names.await_pending, "_await_pending"},
      {&g_names.report_unretrieved, "_report_unretrieved"},
      {&g_names.release_queued, "_release_queued"},
      {&g_names.after_release, "_after_release"},
      {&g_names.enter_queued, "_enter_queued"},
      {&g_names.send, "send"},
      {&g_names.throw_method, "throw"},
      {&g_names.set, "set"},
      {&g_names.spawn_coro, "_spawn_coro"},
      {&g_names.close, "close"},
      {&g_names.name, "name"},
      {&g_names.spawn_what, "velmora.spawn()"},
  };
  for (const Entry& entry : entries) {
    // A filled slot keeps its string, so a call repeated after a failure halfway interns just the
    // slots still null.
    if (*entry.slot != nullptr) continue;
    *entry.slot = PyUnicode_InternFromString(entry.text);
    if (*entry.slot == nullptr) return false;
  }
  return true;
}

}  // namespace velmora::taskcore
