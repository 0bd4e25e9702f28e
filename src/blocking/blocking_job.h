// One queued blocking call and the three objects that report on it.
#pragma once

#include <memory>

#include "binding/ref.h"

namespace velmora {

struct BlockingJob {
  Ref event;    // Event set when the call has finished
  Ref result;   // Result of two slots: failed?, value or exception
  Ref control;  // BlockingTaskCtl
  Ref callable;
  Ref args;     // tuple
  Ref kwargs;   // dict or empty
  Ref context;  // copied contextvars.Context or empty
};

// Jobs hold Python references: destroy them only on attached threads.
using BlockingJobPtr = std::unique_ptr<BlockingJob>;

}  // namespace velmora
