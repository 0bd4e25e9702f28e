// What velmora's Python side hands this module once at import (configure).
#pragma once

#include "binding/python.h"

namespace velmora::sockio {

struct Settings {
  // The engine's Event: the turn the other tasks wait on while one task has
  // armed a gate.
  PyObject* event_type = nullptr;
  // The dict of velmora._runtime: its `run_id` names the current
  // velmora.run().
  PyObject* runtime_dict = nullptr;
  // An awaitable that is already done (awaits to None).
  PyObject* ready = nullptr;
  // The engine's ScheduledIO type (readiness_view.h reads its record).
  PyObject* scheduled_io_type = nullptr;
  // Its methods _arm_r and clear_r (descriptors, called with the object).
  PyObject* arm_r = nullptr;
  PyObject* clear_r = nullptr;
};

extern Settings g_settings;

// Interned names of the methods called from here.
struct Names {
  PyObject* run_id;
  PyObject* clear_r;
  PyObject* arm_r;
  PyObject* waiter;
  PyObject* set;
  PyObject* send;
  PyObject* throw_;
  PyObject* recv_slow;
  PyObject* send_all_slow;
  PyObject* send_rest;
};

extern Names g_names;

}  // namespace velmora::sockio
