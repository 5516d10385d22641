// What a path that is not a regular file is, in the user's words.
#pragma once

#include <sys/types.h>

namespace timbre {

// "a directory", "a FIFO (a named pipe)", "a character device", "a block
// device", "a socket", else "a special file".
const char* file_kind(mode_t mode);

} // namespace timbre
