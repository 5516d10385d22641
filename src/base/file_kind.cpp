/*
 * Turns the type bits of a mode into a fixed phrase for messages, so a regular file's mode also
 * ends at the fallback.
 */
#include "base/file_kind.h"

#include <sys/stat.h>

namespace timbre {

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO (a named pipe)";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

} // namespace timbre
