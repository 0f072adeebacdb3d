// The file header: building, checking, converting, reading and writing it,
// and copying it between the file and the handle.
#include "storage/header.h"

#include <cstring>

#include "storage/byteorder.h"
#include "storage/filelayer.h"
#include "storage/library.h"

namespace nol {
namespace {

// The eight signature longs, in field order: V A L I D A T 1.
constexpr int32_t IDXHEADER::*kSignature[] = {
    &IDXHEADER::magic_V, &IDXHEADER::magic_A,  &IDXHEADER::magic_L, &IDXHEADER::magic_I,
    &IDXHEADER::magic_D, &IDXHEADER::magic_A2, &IDXHEADER::magic_T, &IDXHEADER::magic_1,
};
constexpr int32_t kSignatureValue[] = {'V', 'A', 'L', 'I', 'D', 'A', 'T', '1'};

// The longs whose bytes follow the file's order; the custom area, the
// marker, the reserved longs and the key types are bytes and stay as they
// are.
constexpr int32_t IDXHEADER::*kConverted[] = {
    &IDXHEADER::updcount, &IDXHEADER::magic_V,   &IDXHEADER::rootnde,   &IDXHEADER::magic_A,
    &IDXHEADER::magic_L,  &IDXHEADER::magic_I,   &IDXHEADER::levels,    &IDXHEADER::magic_D,
    &IDXHEADER::nextnde,  &IDXHEADER::magic_A2,  &IDXHEADER::nextrec,   &IDXHEADER::magic_T,
    &IDXHEADER::nodecount, &IDXHEADER::magic_1,  &IDXHEADER::freenode,  &IDXHEADER::datacount,
    &IDXHEADER::usercount, &IDXHEADER::customlen,
};

void convert_header(IDXHEADER* header, const uint8_t* marker) {
    if (!needs_swap(marker)) return;
    for (auto field : kConverted) header->*field = swap32(header->*field);
}

bool custom_len_valid(int32_t len) { return len >= 1 && len <= kCustomMax; }

}  // namespace

bool valid_marker(const uint8_t* marker) {
    return std::memcmp(marker, kLowFirstMarker, 4) == 0 ||
           std::memcmp(marker, kHighFirstMarker, 4) == 0;
}

int16_t header_read(IDXFILE* handle, IDXHEADER* header) {
    int16_t rc = read_at(handle, 0, header, KR_HDRLEN);
    if (rc == 0) {
        // The file tells its own byte order; a marker of neither form means
        // the block is not a header we wrote.
        convert_header(header, header->byteorder);
        rc = valid_marker(header->byteorder) ? check_header(header) : KR_BADHEADER;
    }
    g_diskstatus = rc;
    return rc;
}

int16_t header_write(IDXFILE* handle, IDXHEADER* header) {
    convert_header(header, handle->byteorder);
    int16_t rc = write_at(handle, 0, header, KR_HDRLEN, KR_WRITEFAIL);
    convert_header(header, handle->byteorder);  // the caller's image is unchanged
    g_diskstatus = rc;
    return rc;
}

int16_t header_update(IDXFILE* handle) {
    handle->lastupd = next_updcount(handle->lastupd);
    // Reserved longs and custom bytes beyond customlen are never read;
    // they are written as zeros.
    IDXHEADER header{};
    handle_to_header(handle, &header);
    header.updcount = handle->lastupd;
    int16_t rc = header_write(handle, &header);
    if (rc == 0) handle->hdrdirty = 0;
    return rc;
}

int32_t read_updcount(IDXFILE* handle) {
    int32_t counter = 0;
    int16_t rc = read_at(handle, kUpdcountOffset, &counter, 4);
    g_diskstatus = rc;
    // 0 is never a valid counter: callers take it as "could not be read".
    return rc == 0 ? file32(counter, handle->byteorder) : 0;
}

void header_to_handle(IDXFILE* handle, const IDXHEADER* header) {
    std::memcpy(handle->byteorder, header->byteorder, 4);
    handle->rootnde = header->rootnde;
    handle->levels = static_cast<int16_t>(header->levels);
    handle->nextnde = header->nextnde;
    handle->nextrec = header->nextrec;
    handle->nodecount = header->nodecount;
    handle->freenode = header->freenode;
    handle->datacount = header->datacount;
    handle->usercount = header->usercount;
    handle->customlen = static_cast<int16_t>(header->customlen);
    std::memcpy(handle->keytype, header->keytype, sizeof handle->keytype);
    handle->hdrdirty = 0;
    // Judge the copied low 16 bits, as the handle keeps them.
    if (custom_len_valid(handle->customlen))
        std::memcpy(handle->custom, header->custom, static_cast<size_t>(handle->customlen));
    else
        handle->customlen = 0;
}

void handle_to_header(const IDXFILE* handle, IDXHEADER* header) {
    std::memcpy(header->byteorder, handle->byteorder, 4);
    header->rootnde = handle->rootnde;
    header->levels = handle->levels;
    header->nextnde = handle->nextnde;
    header->nextrec = handle->nextrec;
    header->nodecount = handle->nodecount;
    header->freenode = handle->freenode;
    header->datacount = handle->datacount;
    header->usercount = handle->usercount;
    std::memcpy(header->keytype, handle->keytype, sizeof header->keytype);
    for (size_t i = 0; i < std::size(kSignature); ++i)
        header->*kSignature[i] = kSignatureValue[i];
    if (custom_len_valid(handle->customlen)) {
        header->customlen = handle->customlen;
        std::memcpy(header->custom, handle->custom, static_cast<size_t>(handle->customlen));
    } else {
        header->customlen = 0;
    }
}

int16_t check_header(const IDXHEADER* header) {
    for (size_t i = 0; i < std::size(kSignature); ++i)
        if (header->*kSignature[i] != kSignatureValue[i]) return KR_BADHEADER;
    return 0;
}

void new_header(IDXHEADER* header) {
    uint8_t marker[4];
    std::memcpy(marker, header->byteorder, 4);
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->byteorder, marker, 4);  // left to the caller
    header->updcount = 1;
    for (size_t i = 0; i < std::size(kSignature); ++i)
        header->*kSignature[i] = kSignatureValue[i];
    header->rootnde = 0;
    header->levels = 1;
    header->nextnde = 1;
    header->nextrec = 1;
    header->nodecount = 0;
    header->freenode = -1;
    header->keytype[KR_LOCKKEY] = KT_COUNTED;
}

}  // namespace nol

extern "C" {

void HDRTONATIVE(IDXHEADER* header, const uint8_t* marker) {
    NOL_API_GUARD;
    // The marker may lie inside the image itself; it is never converted.
    nol::convert_header(header, marker);
}

void HDRTOINTEL(IDXHEADER* header, const uint8_t* marker) {
    NOL_API_GUARD;
    nol::convert_header(header, marker);
}

void CRTNWHDR(IDXHEADER* header) {
    NOL_API_GUARD;
    nol::new_header(header);
}

int16_t CHKHDR(const IDXHEADER* header) {
    NOL_API_GUARD;
    return nol::check_header(header);
}

int16_t HDRREAD(IDXFILE* handle, IDXHEADER* header) {
    NOL_API_GUARD;
    return nol::header_read(handle, header);
}

int16_t HDRWRTE(IDXFILE* handle, IDXHEADER* header) {
    NOL_API_GUARD;
    return nol::header_write(handle, header);
}

void SETFILE(IDXFILE* handle, const IDXHEADER* header) {
    NOL_API_GUARD;
    nol::header_to_handle(handle, header);
}

void SETHDR(const IDXFILE* handle, IDXHEADER* header) {
    NOL_API_GUARD;
    nol::handle_to_header(handle, header);
}

int16_t HDRUPDTE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::header_update(handle);
}

int32_t UPDREAD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::read_updcount(handle);
}

}  // extern "C"
