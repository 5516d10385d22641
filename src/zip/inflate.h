// Inflation of a deflated entry under a limit, for readers whose framework
// would otherwise reserve whatever size a directory states and inflate into it.
#pragma once

#include <cstdint>

#include "zip/directory.h"
#include "zip/input_file.h"

namespace timbre::zip {

// Throws TIMBRE_ERROR_FORMAT naming the file and the entry when the size
// `entry` states passes `limit` (read_directory has bounded it by deflate's
// ratio): what a reader checks before it reserves the room.
void require_inflatable(const InputFile& file, const Entry& entry, uint64_t limit);

// Inflates the deflated `entry` of `file` into `out` (room for entry.size
// bytes) and checks its checksum. Refused as require_inflatable refuses, and
// when its data inflates to more or fewer bytes than stated or is not deflate
// data: TIMBRE_ERROR_FORMAT "<path>: malformed zip archive: entry ... is
// damaged: ...", or TIMBRE_ERROR_IO when the file cannot be read.
void inflate_entry(const InputFile& file, const Entry& entry, uint8_t* out, uint64_t limit);

} // namespace timbre::zip
