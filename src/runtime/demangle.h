// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>

#include "runtime/bytes.h"

namespace velquin {

// The qualified name of a function from its mangled (Itanium C++ ABI)
// symbol, without parameters: "_ZN7velquin11fatal_errorE..." gives
// "velquin::fatal_error". Written into `out`; a name that is not mangled, or
// uses what this small reader does not know (templates, most operators),
// comes back unchanged. Allocates nothing, so a fatal report can use it.
byte_view demangle_function_name(const char* symbol, char* out, size_t capacity);

}  // namespace velquin
