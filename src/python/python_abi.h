// The one way into Python.h: pins the stable ABI floor at CPython 3.9.
// Every file that touches Python includes this first.
#pragma once

#if defined(Py_BUILD_CORE) || defined(Py_BUILD_CORE_BUILTIN) || defined(Py_BUILD_CORE_MODULE)
#error "ringspot uses the limited API only; interpreter-internal macros must not be defined"
#endif

#if defined(Py_LIMITED_API)
#if Py_LIMITED_API != 0x03090000
#error "ringspot is built against the limited API of CPython 3.9 (Py_LIMITED_API=0x03090000)"
#endif
#else
#define Py_LIMITED_API 0x03090000
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
