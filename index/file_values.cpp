// Values kept in the header rather than in the tree: the record-number
// counter, the user counter and the custom area; flushing, the
// write-back mode, and changing the key types of unused key numbers.
#include <cstring>

#include <noldb3.h>

#include "index/cursorcalls.h"
#include "index/file_values.h"
#include "multiuser/bracket_hooks.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/journaled.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int kKeyListMax = 32;      // entries of a key description list here
constexpr int kSegsInstalled = 25;   // entries whose segment lists are installed

// Runs `body` inside a write bracket on an open, writable handle; the
// bracket's failure replaces the result.
template <typename Body>
int16_t with_write(IDXFILE* h, bool needs_write_access, Body body) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (needs_write_access && read_only(h)) return KR_READONLY;
    if (start_write_bracket(h) != 0) return KR_BUSY;
    int16_t rc = body();
    int16_t ended = end_write_bracket(h);
    return ended != 0 ? ended : rc;
}

template <typename Body>
int16_t with_read(IDXFILE* h, Body body) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (start_read_bracket(h) != 0) return KR_BUSY;
    int16_t rc = body();
    int16_t ended = end_read_bracket(h);
    return ended != 0 ? ended : rc;
}

// The whole list is checked before anything changes, so a refusal leaves
// every key type and the header as they were.
int16_t apply_key_types(IDXFILE* h, const KEYDESC* list) {
    uint8_t types[sizeof h->keytype];
    std::memcpy(types, h->keytype, sizeof types);
    bool changed = false;
    int n = 0;
    for (; n < kKeyListMax && list[n].kd_keynum != 0; ++n) {
        const KEYDESC& kd = list[n];
        if (kd.kd_keynum > KR_MAXKEYNUM) return KR_KEYNUMRANGE;
        if (kd.kd_keytype > kMaxKeyType) return KR_KEYTYPE;
        if (kd.kd_segs != nullptr) {
            if (int16_t rc = check_segment_list(kd.kd_segs); rc != 0) return rc;
        }
        if (kd.kd_keytype == types[kd.kd_keynum]) continue;
        // Entries stored under the old type would be out of order under
        // the new one.
        int16_t rc = cursor_first(h, kd.kd_keynum, nullptr, 0);
        if (rc == 0) return KR_KEYTYPECHG;
        if (rc != KR_NOTFOUND) return rc;
        types[kd.kd_keynum] = kd.kd_keytype;
        changed = true;
    }
    if (changed) {
        if (read_only(h)) return KR_READONLY;
        uint8_t before[sizeof h->keytype];
        std::memcpy(before, h->keytype, sizeof before);
        std::memcpy(h->keytype, types, sizeof types);
        if (int16_t rc = header_update(h); rc != 0) {
            // Not in the file, so not in the handle either: a later header
            // write would commit it silently.
            std::memcpy(h->keytype, before, sizeof before);
            return rc;
        }
    }
    for (int k = 1; k < kKeyTables; ++k) h->keysegs[k] = nullptr;
    for (int i = 0; i < n && i < kSegsInstalled; ++i)
        h->keysegs[list[i].kd_keynum] = list[i].kd_segs;
    return 0;
}

}  // namespace

int16_t apply_header_rule(IDXFILE* h) {
    h->hdrdirty = 1;
    return header_written_at_once(h) ? header_update(h) : int16_t{0};
}

int16_t next_record_number(IDXFILE* handle) {
    // Issued under the write bracket, so two programs never get one number.
    return with_write(handle, false, [&] {
        handle->reqrcval = handle->nextrec;
        // The counter wraps rather than overflowing.
        handle->nextrec = static_cast<int32_t>(static_cast<uint32_t>(handle->nextrec) + 1u);
        return apply_header_rule(handle);
    });
}

int16_t set_record_number(IDXFILE* handle, int32_t value) {
    handle->reqrcval = value;
    return set_record_number(handle);
}

int16_t set_record_number(IDXFILE* handle) {
    return with_write(handle, true, [&] {
        handle->nextrec = handle->reqrcval;
        return apply_header_rule(handle);
    });
}

int16_t get_user_count(IDXFILE* handle) {
    return with_read(handle, [&] {
        handle->reqrcval = handle->usercount;
        return int16_t{0};
    });
}

int16_t set_user_count(IDXFILE* handle, int32_t value) {
    return with_write(handle, true, [&] {
        handle->usercount = value;
        return apply_header_rule(handle);
    });
}

int16_t get_custom(IDXFILE* handle, void* buffer, int16_t size) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (size < 0 || (buffer == nullptr && size > 0)) return KR_BADARG;
    return with_read(handle, [&] {
        int16_t len = handle->customlen;
        int16_t copied = size >= len ? len : size;
        if (copied > 0) std::memcpy(buffer, handle->custom, static_cast<size_t>(copied));
        handle->reqdatalen = len;
        handle->retdatalen = copied;
        return copied == len ? int16_t{0} : int16_t{KR_TRUNCATED};
    });
}

int16_t set_custom(IDXFILE* handle, const void* data, int16_t length) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    // Checked before the bracket, so a refused call leaves it as it was.
    if (length < 0 || length > kCustomMax || (data == nullptr && length > 0)) return KR_BADARG;
    return with_write(handle, true, [&] {
        if (length > 0) std::memcpy(handle->custom, data, static_cast<size_t>(length));
        handle->customlen = length;
        return apply_header_rule(handle);
    });
}

int16_t flush_file(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    // A shared write bracket already ends with the file written.
    if (is_shared(handle)) return 0;
    handle->iostatus = 0;
    const int16_t rc = write_back_all(handle);
    handle->status = rc;
    return rc;
}

int16_t set_write_back(IDXFILE* handle, int16_t mode) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (mode < kWriteDeferred || mode > kWriteMarked) return -1;
    // Shared files write their leaves and nodes at the bracket end anyway.
    if (is_shared(handle) && (mode == kWriteLeaves || mode == kWriteNodes))
        mode = kWriteHeader;
    // A journaled period of a deferred mode ends in a commit of all it
    // changed before commits start to end each bracket.
    if (jnl::on(handle) && !is_shared(handle) && !jnl::commits_per_bracket(handle) &&
        mode >= kWriteNodes) {
        if (int16_t rc = flush_file(handle); rc != 0) return rc;
    }
    handle->filemode = mode;
    return 0;
}

int16_t change_index(IDXFILE* handle, const KEYDESC* list) {
    if (list == nullptr) return KR_KEYTYPE;
    // Under the write bracket: in shared mode the header written must be
    // the file's current one, not this handle's older copy.
    return with_write(handle, false, [&] { return apply_key_types(handle, list); });
}

}  // namespace nol

extern "C" {

int16_t CNEXTREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::next_record_number(handle);
}

int16_t CSETREC(IDXFILE* handle, int32_t value) {
    NOL_API_GUARD;
    return nol::set_record_number(handle, value);
}

int16_t _CSETREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::set_record_number(handle);
}

int16_t CGETCNT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::get_user_count(handle);
}

int16_t CSETCNT(IDXFILE* handle, int32_t value) {
    NOL_API_GUARD;
    return nol::set_user_count(handle, value);
}

int16_t CGETCUST(IDXFILE* handle, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::get_custom(handle, buffer, size);
}

int16_t CSETCUST(IDXFILE* handle, const void* data, int16_t length) {
    NOL_API_GUARD;
    return nol::set_custom(handle, data, length);
}

int16_t CFLUSH(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::flush_file(handle);
}

int16_t CSETFILE(IDXFILE* handle, int16_t mode) {
    NOL_API_GUARD;
    return nol::set_write_back(handle, mode);
}

int16_t CSETJRNL(IDXFILE* handle, int16_t on) {
    NOL_API_GUARD;
    return nol::jnl::set_journal(handle, on);
}

int16_t CCHGNDX(IDXFILE* handle, const KEYDESC* list) {
    NOL_API_GUARD;
    return nol::change_index(handle, list);
}

}  // extern "C"
