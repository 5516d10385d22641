// Checks an entry's bytes against the checksum its directory entry states:
// the framework's archive reader checks none, so damaged data would reach
// the parsers behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/directory.h"
#include "zip/input_file.h"

namespace timbre::zip {

// Throws TIMBRE_ERROR_FORMAT, naming `path` and the entry, unless `data`
// (the entry's uncompressed bytes) has the checksum the directory states.
void check_checksum(const std::string& path, const Entry& entry, const uint8_t* data, std::size_t size);

// Reads a stored entry's data in blocks and checks its checksum.
void check_stored_checksum(const InputFile& file, const Entry& entry);

} // namespace timbre::zip
