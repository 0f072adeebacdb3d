// The key calls: add a new or a duplicate key, find, change, save and
// delete one key of a key number. The plain forms take the request as
// arguments; the inner forms work from the handle's request fields.
//
// In shared mode a change or delete first finds the entry, then takes or
// tests its record lock, and only then changes it.
#include <noldb3.h>

#include "btree/cursor.h"
#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/navigate.h"
#include "btree/request_scope.h"
#include "btree/search.h"
#include "index/cursorcalls.h"
#include "index/keycalls.h"
#include "index/request.h"
#include "multiuser/reclock_hooks.h"
#include "multiuser/bracket_hooks.h"
#include "storage/handle.h"
#include "storage/library.h"

namespace nol {
namespace {

// What a search that wants no data is given to copy into.
uint8_t g_nodata[1];

void store_request(IDXFILE* h, int16_t keynum, const void* key, int32_t rcval, const void* data,
                   int16_t datalen) {
    h->reqkeynum = keynum;
    h->reqkey = const_cast<void*>(key);
    h->reqrcval = rcval;
    h->reqdata = const_cast<void*>(data);
    h->reqdatalen = datalen;
}

// The refusals every changing call makes before it touches anything;
// neither goes to status.
int16_t check_writable(const IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (read_only(h)) return KR_READONLY;
    return 0;
}

// Finds the request's entry without copying data; the data fields are
// handed back as they were. A positive result (another entry) is -1.
int16_t find_exact(IDXFILE* h) {
    const RequestScope data(h, kReqData | kReqDatalen);
    h->reqdata = g_nodata;
    h->reqdatalen = 0;
    int16_t r = key_find(h);
    return r > 0 ? int16_t{KR_NOTFOUND} : r;
}

// Shared mode, the entry found is current: lock it, change it at the
// cursor, unlock it. The first failure is the result.
int16_t change_locked(IDXFILE* h) {
    const int16_t keynum = h->reqkeynum;
    int16_t rc = set_record_lock(h, keynum);
    if (rc != 0) return rc;
    int16_t changed = cursor_change(h);
    int16_t cleared = clear_record_lock(h, keynum);
    return changed != 0 ? changed : cleared;
}

}  // namespace
int16_t key_find(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    const int16_t keynum = handle->reqkeynum;
    if (!call_keynum_ok(keynum) || !buffer_ok(handle->reqdata, handle->reqdatalen))
        return finish(handle, KR_BADARG);
    if (start_read_bracket(handle) != 0) return finish(handle, KR_BUSY);
    // A key number holding no record lock, or a call made while locks are
    // busy, has nothing to release.
    if (handle->lockflag[keynum] != 'U' && handle->lockbusy != 1)
        release_record_lock(handle, keynum);

    int16_t result;
    {
        // The search points reqdata at the entry's data; the caller's
        // buffer goes back.
        const RequestScope caller_buffer(handle, kReqData);
        void* const buffer = handle->reqdata;
        const int16_t size = handle->reqdatalen;
        handle->reqdbyte = 0;
        handle->iostatus = 0;
        int16_t r = find_key(handle);
        handle->status = r;
        result = r;
        if (r >= 0) {
            if (cur_indx(handle, keynum) != keynum) {
                // The search ran past the last key of this key number.
                set_null(handle);
                result = KR_NOTFOUND;
            } else {
                int16_t copied = get_data(handle, buffer, size);
                if (copied != 0) result = copied;
            }
        }
    }
    return finish(handle, bracket_result(end_read_bracket(handle), result));
}

int16_t key_find(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, void* buffer,
              int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, key, rcval, buffer, size);
    return key_find(handle);
}

int16_t key_unique_add(IDXFILE* handle) {
    if (int16_t rc = check_writable(handle); rc != 0) return rc;
    if (start_write_bracket(handle) != 0) return finish(handle, KR_BUSY);

    int16_t result;
    {
        // The add's own search for the place then mostly reuses this descent.
        const SameKeySearch same_key;
        int16_t found;
        {
            // Any entry with this key counts, whatever its record value.
            const RequestScope request(handle, kReqKeynum | kReqKeyBytes | kReqRcval | kReqDatalen);
            // From the smallest record value: a key stored only under
            // negative values sorts before (key, 0) and would be missed.
            handle->reqrcval = INT32_MIN;
            handle->reqdatalen = 0;
            found = key_find(handle);
        }
        if (found == 0 || found == 1)
            result = KR_NOTFOUND;
        else if (found < KR_NOTFOUND)
            result = found;  // a search that could not read proves no absence
        else
            result = add_item(handle, KR_ADD_UNIQUE);
    }
    return finish(handle, bracket_result(end_write_bracket(handle, result), result));
}

int16_t key_unique_add(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, key, rcval, data, datalen);
    return key_unique_add(handle);
}

int16_t key_dup_add(IDXFILE* handle) {
    if (handle == nullptr) return KR_NOTOPEN;
    return add_item(handle, KR_ADD_DUP);
}

int16_t key_dup_add(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    if (handle == nullptr) return KR_NOTOPEN;
    return add_item(handle, keynum, key, rcval, data, datalen, KR_ADD_DUP);
}

int16_t key_change(IDXFILE* handle) {
    if (int16_t rc = check_writable(handle); rc != 0) return rc;
    if (start_write_bracket(handle) != 0) return finish(handle, KR_BUSY);
    int16_t result;
    if (!is_shared(handle)) {
        result = add_item(handle, KR_ADD_CHANGE);
    } else {
        result = find_exact(handle);
        if (result == 0) result = change_locked(handle);
    }
    return finish(handle, bracket_result(end_write_bracket(handle, result), result));
}

int16_t key_change(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, key, rcval, data, datalen);
    return key_change(handle);
}

int16_t key_save(IDXFILE* handle) {
    if (int16_t rc = check_writable(handle); rc != 0) return rc;
    if (!is_shared(handle)) return add_item(handle, KR_ADD_SAVE);

    // One write bracket from the search to the change or add, so that no
    // other program adds or removes the entry in between.
    if (start_write_bracket(handle) != 0) return finish(handle, KR_BUSY);
    int16_t found;
    {
        const RequestScope request(handle, kReqKeynum | kReqKeyBytes | kReqRcval);
        found = find_exact(handle);
    }

    int16_t result = found;
    if (found == 0)
        result = change_locked(handle);
    else if (found == KR_NOTFOUND)
        result = key_dup_add(handle);
    return finish(handle, bracket_result(end_write_bracket(handle, result), result));
}

int16_t key_save(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
              int16_t datalen) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, key, rcval, data, datalen);
    return key_save(handle);
}

int16_t key_delete(IDXFILE* handle) {
    if (int16_t rc = check_writable(handle); rc != 0) return rc;
    const int16_t keynum = handle->reqkeynum;
    if (!call_keynum_ok(keynum)) return finish(handle, KR_BADARG);
    if (start_read_bracket(handle) != 0) return finish(handle, KR_BUSY);
    int16_t result;
    if (!is_shared(handle)) {
        result = delete_item(handle);
    } else {
        result = find_exact(handle);
        if (result == 0) {
            // Only another program's lock stops the delete; a test that
            // could not tell (a failed read) stops it too.
            int16_t lock = test_record_lock(handle, keynum);
            result = lock == KR_LOCKFREE || lock == KR_LOCKMINE ? delete_item(handle) : lock;
        }
    }
    return finish(handle, bracket_result(end_read_bracket(handle), result));
}

int16_t key_delete(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval) {
    if (handle == nullptr) return KR_NOTOPEN;
    handle->reqkeynum = keynum;
    handle->reqkey = const_cast<void*>(key);
    handle->reqrcval = rcval;
    return key_delete(handle);
}

}  // namespace nol

extern "C" {

int16_t _CFIND(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_find(handle);
}

int16_t CFIND(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, void* buffer,
              int16_t size) {
    NOL_API_GUARD;
    return nol::key_find(handle, keynum, key, rcval, buffer, size);
}

int16_t _CUNQADD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_unique_add(handle);
}

int16_t CUNQADD(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    return nol::key_unique_add(handle, keynum, key, rcval, data, datalen);
}

int16_t _CDUPADD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_dup_add(handle);
}

int16_t CDUPADD(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    return nol::key_dup_add(handle, keynum, key, rcval, data, datalen);
}

int16_t _CCHANGE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_change(handle);
}

int16_t CCHANGE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    return nol::key_change(handle, keynum, key, rcval, data, datalen);
}

int16_t _CSAVE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_save(handle);
}

int16_t CSAVE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
              int16_t datalen) {
    NOL_API_GUARD;
    return nol::key_save(handle, keynum, key, rcval, data, datalen);
}

int16_t _CDELETE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::key_delete(handle);
}

int16_t CDELETE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval) {
    NOL_API_GUARD;
    return nol::key_delete(handle, keynum, key, rcval);
}

}  // extern "C"
