// The one way output files are written: the destination holds either its old
// content or the whole new file, even when the process is killed part-way.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace timbre {

// Writes an output file through `produce`, which returns false when one of
// its writes failed. A regular file (or a symbolic link to one: the file it
// points to is replaced and the link stays) gets a new file in its folder,
// flushed to the disk, renamed over it, and the folder synced; the new file
// takes the permission bits of the file it replaces, else those the umask
// leaves. On any failure the new file is removed and the old one stays whole.
// The new file is named NAME.partial-PID-N beside the destination (NAME cut
// and followed by a hash of the whole name where that would pass the 255-byte
// limit of a name); such files of this destination whose writer process is
// gone are removed first. A name of one of the process's open descriptors
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through
// that descriptor from where it stands, whatever it is (a regular file keeps
// what precedes its offset, as with ">>"; a pipe, socket or terminal takes a
// stream). A character device or a pipe (/dev/null, a FIFO) is written
// straight through and never replaced or read back. Anything else at the
// destination (a directory, a socket, a block device) is refused. Failures
// throw a timbre::Error of status TIMBRE_ERROR_IO naming the path and the
// system's reason (a failed sync of the folder is reported with the new file
// already in place); an exception from `produce` passes through unchanged.
void write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& produce);

} // namespace timbre
