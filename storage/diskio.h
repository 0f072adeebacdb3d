// Raw node I/O and the growing of the file by spare node slots.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// Writes zeroed node slots at the end of the file until `spare` of them
// lie beyond nextnde, marking the handle grown. 0, or the status of the
// write that failed (-8 once no slot number is left). Commits nothing.
int16_t add_spare_slots(IDXFILE* handle, int64_t spare);

// DISKREAD, DISKWRTE: node n raw (file order). EXTENDFILE: spare slots for
// a split of every level and a new root, and the commit of a grown file.
int16_t disk_read(IDXFILE* handle, void* buffer, int32_t node);
int16_t disk_write(IDXFILE* handle, const void* buffer, int32_t node);
int16_t extend_file(IDXFILE* handle);

}  // namespace nol
