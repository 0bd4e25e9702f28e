// Single include point for the CPython API, so every file sees the same
// configuration (clean size types, full non-limited API).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
