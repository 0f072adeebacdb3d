// Block 0 and the 636-byte header: layout checks and the constants of a
// new file.
#pragma once

#include <noldb3.h>

#include <cstddef>
#include <cstdint>

namespace nol {

// On-disk offsets of the header; the image struct must match them exactly.
static_assert(sizeof(IDXHEADER) == KR_HDRLEN);
static_assert(offsetof(IDXHEADER, custom) == 0);
static_assert(offsetof(IDXHEADER, updcount) == 512);
static_assert(offsetof(IDXHEADER, magic_V) == 516);
static_assert(offsetof(IDXHEADER, byteorder) == 520);
static_assert(offsetof(IDXHEADER, rootnde) == 524);
static_assert(offsetof(IDXHEADER, magic_A) == 528);
static_assert(offsetof(IDXHEADER, magic_L) == 532);
static_assert(offsetof(IDXHEADER, magic_I) == 536);
static_assert(offsetof(IDXHEADER, levels) == 540);
static_assert(offsetof(IDXHEADER, magic_D) == 544);
static_assert(offsetof(IDXHEADER, nextnde) == 548);
static_assert(offsetof(IDXHEADER, magic_A2) == 552);
static_assert(offsetof(IDXHEADER, nextrec) == 556);
static_assert(offsetof(IDXHEADER, magic_T) == 560);
static_assert(offsetof(IDXHEADER, nodecount) == 564);
static_assert(offsetof(IDXHEADER, magic_1) == 568);
static_assert(offsetof(IDXHEADER, freenode) == 572);
static_assert(offsetof(IDXHEADER, datacount) == 576);
static_assert(offsetof(IDXHEADER, usercount) == 580);
static_assert(offsetof(IDXHEADER, customlen) == 584);
static_assert(offsetof(IDXHEADER, reserved) == 588);
static_assert(offsetof(IDXHEADER, keytype) == 604);

// Block 0 beyond the header: lock bytes and the two marker words.
static_assert(KR_UPDLOCKBYTE == offsetof(IDXHEADER, updcount) + 1);
static_assert(KR_SHAREBYTE0 + KR_SHARESLOTS - 1 == KR_BLOCKLEN);
static_assert(KR_WRITEMARK + 2 <= KR_SHAREBYTE0 + KR_SHARESLOTS);

constexpr int32_t kUpdcountOffset = offsetof(IDXHEADER, updcount);
constexpr int kCustomMax = 512;

// File offset of node n: block 0 comes first.
constexpr int64_t node_offset(int32_t node) {
    return static_cast<int64_t>(KR_BLOCKLEN) + static_cast<int64_t>(node) * KR_NODELEN;
}

// The update counter after `value`: one more, skipping 0.
constexpr int32_t next_updcount(int32_t value) {
    auto next = static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
    return next == 0 ? 1 : next;
}

// A marker is one of the two forms a create writes.
bool valid_marker(const uint8_t* marker);

// The header calls; the exported names are shims over these.
void new_header(IDXHEADER* header);                          // CRTNWHDR
int16_t check_header(const IDXHEADER* header);               // CHKHDR
int16_t header_read(IDXFILE* handle, IDXHEADER* header);     // HDRREAD
int16_t header_write(IDXFILE* handle, IDXHEADER* header);    // HDRWRTE
void header_to_handle(IDXFILE* handle, const IDXHEADER* header);  // SETFILE
void handle_to_header(const IDXFILE* handle, IDXHEADER* header);  // SETHDR
int16_t header_update(IDXFILE* handle);                      // HDRUPDTE
int32_t read_updcount(IDXFILE* handle);                      // UPDREAD

}  // namespace nol
