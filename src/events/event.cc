// The `Event` class and the native operations on it.
#include "events/event.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/native_object.h"
#include "binding/once.h"
#include "binding/type_spec.h"
#include "events/wait.h"
#include "runtime/runtime_object.h"

namespace velmora {

namespace {

// The waits queued on one Event, in queue order. Most Events see a single
// wait (an arm of a descriptor makes an Event per wait, and so does the
// await of a pending task), so the first one is kept inline: queueing it
// allocates nothing.
class Registrations {
 public:
  bool empty() const { return !first_.has_value(); }
  void push_back(Registration r) {
    if (!first_) {
      first_.emplace(std::move(r));
    } else {
      rest_.push_back(std::move(r));
    }
  }
  void swap(Registrations& other) noexcept {
    first_.swap(other.first_);
    rest_.swap(other.rest_);
  }
  template <class Fn>
  void for_each(Fn&& fn) {
    if (!first_) return;
    fn(*first_);
    for (Registration& r : rest_) fn(r);
  }

 private:
  std::optional<Registration> first_;
  std::vector<Registration> rest_;  // the second and later, when there are any
};

// The body of an Event object.
struct EventBody {
  // Guards `registrations` and every change of `flag`. A PyMutex because
  // attached threads wait on it: contention detaches them.
  PyMutex lock{};
  // Changed only under `lock`, so under the lock "flag set => queue empty"
  // always holds; read lock-free by is_set and the fast paths.
  std::atomic<bool> flag{false};
  // Released with the body (attached: registrations hold Python references).
  Registrations registrations;
};

EventBody* as_event(PyObject* o) { return &native_of<EventBody>(o); }

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Like object(): extra arguments are an error unless a subclass's
  // __init__ is there to take them.
  bool has_args = PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0);
  if (has_args && type->tp_init == PyBaseObject_Type.tp_init) {
    PyErr_SetString(PyExc_TypeError, "Event() takes no arguments");
    return nullptr;
  }
  return new_native<EventBody>(type);
}

void event_clear(EventBody* e) {
  if (!e->flag.load(std::memory_order_acquire)) return;
  PyMutex_Lock(&e->lock);
  bool expected = true;
  if (e->flag.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    // Under this locking the loop finds nothing: waits queue only while the
    // flag is clear, and set empties the queue under the same lock in which
    // it raises the flag. It stays as the guard for any future path that
    // could leave registrations behind a set.
    e->registrations.for_each([](Registration& r) {
      if (r.state->multi) r.state->remaining.give_back(r.state->results->size());
    });
  }
  PyMutex_Unlock(&e->lock);
}

PyObject* py_set(PyObject* self, PyObject*) {
  event_set(self);
  Py_RETURN_NONE;
}

PyObject* py_clear(PyObject* self, PyObject*) {
  event_clear(as_event(self));
  Py_RETURN_NONE;
}

PyObject* py_is_set(PyObject* self, PyObject*) {
  return PyBool_FromLong(as_event(self)->flag.load(std::memory_order_acquire));
}

PyObject* py_waiter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"timeout"};
  PyObject* a[1];
  if (!bind_args({"waiter", names, 1, 1}, args, nargs, kwnames, a)) return nullptr;
  std::optional<size_t> timeout;
  if (!to_optional_usize(a[0], "timeout", &timeout)) return nullptr;
  return make_event_waiter(Ref::borrow(self), timeout).release();
}

PyMethodDef g_methods[] = {
    {"set", py_set, METH_NOARGS, "set($self)\n--\n\n"},
    {"clear", py_clear, METH_NOARGS, "clear($self)\n--\n\n"},
    {"is_set", py_is_set, METH_NOARGS, "is_set($self)\n--\n\n"},
    {"waiter", as_cfunction(py_waiter), METH_FASTCALL | METH_KEYWORDS,
     "waiter($self, timeout)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<EventBody>)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Event()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"velmora._velmora.Event", sizeof(NativeObject<EventBody>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

}  // namespace

PyObject* event_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

Ref new_event() {
  PyObject* type = event_type();
  if (type == nullptr) return Ref();
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return Ref();
  return Ref::steal(event_new(reinterpret_cast<PyTypeObject*>(type), empty.get(), nullptr));
}

bool is_event(PyObject* o) {
  PyObject* type = event_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

void event_set(PyObject* event) {
  EventBody* e = as_event(event);
  // Already set: a single load, no lock.
  if (e->flag.load(std::memory_order_acquire)) return;
  Registrations fired;
  PyMutex_Lock(&e->lock);
  bool expected = false;
  // The flag changes only under the lock, so this CAS is what makes exactly
  // one concurrent set notify; acq_rel orders it for the lock-free readers
  // (release: what the setter wrote before set() is visible to is_set()).
  if (e->flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel) &&
      !e->registrations.empty()) {
    fired.swap(e->registrations);
    // In queue order; fire only takes atomics, the wait's result lock and a
    // queue push, and adds references.
    fired.for_each([](Registration& r) { fire(runtime_state(r.runtime.get()), *r.state, r.index); });
  }
  PyMutex_Unlock(&e->lock);
  // `fired` goes here, after the unlock: dropping a wait can drop a
  // coroutine whose finalizer runs Python (which may use this Event).
}

void event_register(PyObject* event, RuntimeState& rt, PyObject* runtime,
                    const Shared<WaitState>& ws, size_t index) {
  EventBody* e = as_event(event);
  PyMutex_Lock(&e->lock);
  // Relaxed: the flag only changes under the lock we hold.
  if (e->flag.load(std::memory_order_relaxed)) {
    fire(rt, *ws, index);
  } else {
    e->registrations.push_back(Registration{Ref::borrow(runtime), ws, index});
  }
  PyMutex_Unlock(&e->lock);
}

}  // namespace velmora
