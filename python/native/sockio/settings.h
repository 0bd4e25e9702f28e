// What velmora's Python side hands this module once at import (configure).
#pragma once

#include <atomic>

#include "binding/python.h"

namespace velmora::sockio {

struct Settings {
  // The engine's Event: the turn the other tasks wait on while one task has
  // armed a gate.
  PyObject* event_type = nullptr;
  // The `run_id` of the current velmora.run(), as begin_run was handed it
  // (one strong reference). Only ever compared by address with a stream's
  // own run id, which keeps that object alive: equal addresses are the same
  // run, anything else goes to the Python check.
  std::atomic<PyObject*> current_run{nullptr};
  // An awaitable that is already done (awaits to None).
  PyObject* ready = nullptr;
  // The engine's ScheduledIO type (readiness_view.h reads its record).
  PyObject* scheduled_io_type = nullptr;
  // Its methods _arm_r and clear_r (descriptors, called with the object).
  PyObject* arm_r = nullptr;
  PyObject* clear_r = nullptr;
  // The engine's maker of a read direction's IoWait (from its capsule).
  PyObject* (*new_read_wait)(PyObject* scheduled_io) = nullptr;
};

extern Settings g_settings;

// Interned names of the methods called from here.
struct Names {
  PyObject* clear_r;
  PyObject* arm_r;
  PyObject* waiter;
  PyObject* set;
  PyObject* send;
  PyObject* throw_;
  PyObject* recv_slow;
  PyObject* send_all_slow;
  PyObject* send_rest;
  // The key of a thread's kept StopIteration in its thread-state dict.
  PyObject* spare_stop;
};

extern Names g_names;

}  // namespace velmora::sockio
