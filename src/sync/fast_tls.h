// VELMORA_FAST_TLS: the initial-exec model for the few small thread-locals
// read on every task (the worker's queue, the task being stepped, ...).
//
// In a module loaded with dlopen, the default model reaches a thread-local
// through a call to __tls_get_addr, tens of instructions each time; with
// initial-exec it is one load at a fixed offset from the thread pointer.
// The price is room in the static TLS block that the C library sets aside
// for modules loaded later (several hundred bytes); these variables take a
// few dozen, so they stay well inside it. Only for small, trivially
// destructible values.
#pragma once

#define VELMORA_FAST_TLS __attribute__((tls_model("initial-exec")))
