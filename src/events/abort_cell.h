// The abort flag shared by a checkpoint and every wait made under it.
#pragma once

#include <atomic>

#include "sync/shared.h"

namespace velmora {

class AbortCell final : public RefCounted {
 public:
  std::atomic<bool> aborted{false};

 private:
  ~AbortCell() override = default;
};

}  // namespace velmora
