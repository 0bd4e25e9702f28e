// Gathering: the done callback of the children of one velmora.gather().
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// Makes the Gathering type; null with an exception set.
PyTypeObject* make_gathering_type();

}  // namespace velmora::taskcore
