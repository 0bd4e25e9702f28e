// A coroutine on the move between its steps: the three references that
// always travel together, in one record so that no call can swap them.
#pragma once

#include "binding/ref.h"

namespace velmora {

struct Coroutine {
  Ref object;   // the coroutine itself
  Ref context;  // the contextvars.Context its steps run in; empty without one
  // The checkpoint Waiter whose abort cancels it; empty until its first
  // checkpoint.
  Ref owner;

  // Another share of the same three (attached).
  Coroutine clone() const { return {object.clone(), context.clone(), owner.clone()}; }
};

}  // namespace velmora
