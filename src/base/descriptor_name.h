// Paths that name one of the process's open descriptors. Opening such a name
// opens the file behind the descriptor anew: at its start, which loses what
// a shell's ">>", a group of commands or a partly read input stand at, and
// not at all for a socket. Readers and writers use the descriptor instead.
#pragma once

#include <string>

namespace timbre {

// The descriptor `path` names (/dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N), or -1.
int descriptor_named(const std::string& path);

} // namespace timbre
