// repr() for diagnostics: never fails.
#pragma once

#include <string>

#include "binding/python.h"

namespace velmora {

// repr(o); if repr raises, reports that as unraisable and returns
// "<unprintable TYPE object>" (or "<unprintable object>").
std::string safe_repr(PyObject* o);

}  // namespace velmora
