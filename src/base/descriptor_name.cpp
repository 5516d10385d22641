/*
 * Maps a path to a descriptor number by its text alone, trying three fixed names and then two
 * folder prefixes followed by digits.
 */
#include "base/descriptor_name.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace timbre {

int descriptor_named(const std::string& path) {
    if (path == "/dev/stdin") {
        return STDIN_FILENO;
    }
    if (path == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (path == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(folder);
        // At most nine digits keep atoi's result within int; a bare "/dev/fd/" ends in -1.
        if (path.compare(0, length, folder) == 0 && path.size() > length && path.size() - length <= 9 &&
            path.find_first_not_of("0123456789", length) == std::string::npos) {
            return std::atoi(path.c_str() + length);
        }
    }
    return -1;
}

} // namespace timbre
