// What the interface tests compare against: the function names the public
// headers declare (support/header_functions.h), and the functions of
// c_header.c.
#pragma once

#include "support/header_functions.h"

extern "C" {
int timbre_c_header_functions(void);
const char* timbre_c_header_function_name(int index);
int timbre_c_header_types(void);
}

namespace timbre::test::interface {

using timbre::test::declared_functions;

} // namespace timbre::test::interface
