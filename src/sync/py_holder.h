// A Python object held in a swap cell. Released only on attached threads.
#pragma once

#include "binding/ref.h"
#include "sync/shared.h"

namespace velmora {

class PyHolder final : public RefCounted {
 public:
  explicit PyHolder(Ref obj) : obj_(std::move(obj)) {}
  PyObject* get() const { return obj_.get(); }

 private:
  ~PyHolder() override = default;
  Ref obj_;
};

}  // namespace velmora
