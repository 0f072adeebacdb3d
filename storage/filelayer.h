// The thin file layer over the platform: every other layer reaches the
// handle's file through these, and their statuses are the ones the calls
// report (-7 seek, -9 short read, -8 short write, -4 refused write).
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "platform/platform.h"

namespace nol {

// Seeks the handle's file to base + number * size (base + number when size
// is 0). 0, or -7 when another position was reached.
int16_t file_seek(IDXFILE* handle, int32_t number, int16_t size, int32_t base);
// 0, or -9 unless exactly count bytes were read.
int16_t file_read(IDXFILE* handle, void* buffer, uint32_t count);
// 0; -8 when fewer bytes were written; -4 when the system refused.
int16_t file_write(IDXFILE* handle, const void* buffer, uint32_t count);

// MEXLOPEN / MSHROPEN: opens the named file for the handle in the given
// sharing; the file handle (also in fd), or -1. MEXLCLOSE / MSHRCLOSE:
// closes it; 0, or -1.
int16_t open_as(IDXFILE* handle, const char* name, int16_t access, os::Share share);
int16_t close_handle(IDXFILE* handle);
// OSBFLUSH: makes the system write its buffers to disk. 0.
int16_t flush_system(IDXFILE* handle);
// KRUNLINK: removes the named file; 0, or -1.
int16_t unlink_file(const char* name);

// The file's length as the handle's reads see it: node slots gathered for
// its journal's next commit count. -1 when it cannot be told.
int64_t file_size(IDXFILE* handle);

// Seek then read or write: the common shape of every block and node step.
int16_t read_at(IDXFILE* handle, int64_t pos, void* buffer, uint32_t count);
int16_t write_at(IDXFILE* handle, int64_t pos, const void* buffer, uint32_t count,
                 int16_t seek_failure);

}  // namespace nol
