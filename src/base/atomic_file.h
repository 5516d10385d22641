// The one way output files are written: the destination holds either its old
// content or the whole new file, even when the process is killed part-way.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace timbre {

// Writes through `produce` into a new file in the destination's folder, flushes
// it to the disk, renames it over `path` and syncs the folder. `produce`
// returns false when one of its writes failed. A symbolic link is followed:
// the file it points to is replaced and the link stays. The new file takes the
// permission bits of the file it replaces, else those the umask leaves.
// A destination that exists and is not a regular file (a directory, a pipe,
// a device such as /dev/full) is refused, since the rename would replace it
// instead of writing to it. On any failure the new file is removed and a
// timbre::Error of status TIMBRE_ERROR_IO names the path and the system's
// reason (a failed sync of the folder is reported with the new file already
// in place); an exception from `produce` passes through unchanged.
void write_file_atomically(const std::string& path, const std::function<bool(std::FILE*)>& produce);

} // namespace timbre
