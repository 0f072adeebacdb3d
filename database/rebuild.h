// A database file by name, with no handle: its header record, and its
// rebuild from its leaves through a temporary file beside it. The tool's
// in-place rebuild runs the same code.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <functional>
#include <string>

#include "index/maintenance.h"

namespace nol {

inline constexpr int16_t kHeaderRecordLen = 512;

// The header record: the custom area of the file, and the file's order.
struct HeaderRecord {
    uint8_t data[kHeaderRecordLen] = {};
    int16_t length = 0;  // bytes the file holds; the rest stays zero
    uint8_t byteorder[4] = {};
};

// Reads the header record through a shared, read-only open, and from the
// header block itself when the open refuses the file for anything but its
// being busy: a damaged database must still tell what it is. 0, or the
// open's or the header read's failure (-10 no such file).
int16_t read_header_record(const char* name, HeaderRecord* record);

// Whether the record holds the application identifier id32/id16.
bool holds_identifier(const HeaderRecord& record, int32_t id32, int16_t id16);

struct RebuildOptions {
    // Before each node slot of the old file is copied: slots read so far
    // (1, 2, ...) and the slots the file holds.
    std::function<void(int64_t slot, int64_t slots)> slots;
    // Before each key number of the check of the rebuilt file: 1..30.
    std::function<void(int keynum)> keynums;
    // Each item of the rebuilt file whose pieces are out of order; the
    // item stays in the file.
    std::function<void(const DamagedItem&)> damaged;
};

struct RebuildReport {
    std::string temp;    // the temporary file
    BuildStats build;    // the copy of the leaves
    Inspection check;    // the check of the rebuilt file, when it ran
    bool checked = false;
};

// Rebuilds `name` from its leaves into its temporary file (a left-over one
// removed first), and puts the result in its place once it is complete,
// on the disk and checked. At no point does the name hold anything but the
// old file or the whole new one. 0; -11 the temporary file cannot be
// removed or created; -10 the file cannot be read alone, or its header
// not read (nothing is created); -8 the file system of its directory ran
// below the floor (the temporary file is removed); the first failure of the copy
// (the file is unchanged, the temporary file kept); or a failure of the
// check or the replacement (the same).
int16_t rebuild_in_place(const std::string& name, const RebuildOptions& options,
                         RebuildReport* report);

}  // namespace nol
