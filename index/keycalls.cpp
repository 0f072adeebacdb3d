// The key calls: add a new or a duplicate key, find, change, save and
// delete one key of a key number. The plain forms take the request as
// arguments; the inner forms work from the handle's request fields.
//
// In shared mode a change or delete first finds the entry, then takes or
// tests its record lock, and only then changes it.
#include <noldb3.h>

#include "btree/cursor.h"
#include "btree/search.h"
#include "index/request.h"
#include "multiuser/access.h"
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
    if (h->access == 1) return KR_READONLY;
    return 0;
}

// Finds the request's entry without copying data; the data fields are
// handed back as they were. A positive result (another entry) is -1.
int16_t find_exact(IDXFILE* h) {
    void* const data = h->reqdata;
    const int16_t len = h->reqdatalen;
    h->reqdata = g_nodata;
    h->reqdatalen = 0;
    int16_t r = _CFIND(h);
    h->reqdata = data;
    h->reqdatalen = len;
    return r > 0 ? int16_t{KR_NOTFOUND} : r;
}

// Shared mode, the entry found is current: lock it, change it at the
// cursor, unlock it. The first failure is the result.
int16_t change_locked(IDXFILE* h) {
    const int16_t keynum = h->reqkeynum;
    int16_t rc = MSETLOCK(h, keynum);
    if (rc != 0) return rc;
    int16_t changed = _CCHGCUR(h);
    int16_t cleared = MCLRLOCK(h, keynum);
    return changed != 0 ? changed : cleared;
}

}  // namespace
}  // namespace nol

extern "C" {

int16_t _CFIND(IDXFILE* handle) {
    NOL_API_GUARD;
    if (nol::check_open(handle) != 0) return KR_NOTOPEN;
    const int16_t keynum = handle->reqkeynum;
    if (!nol::call_keynum_ok(keynum) || !nol::buffer_ok(handle->reqdata, handle->reqdatalen))
        return nol::finish(handle, KR_BADARG);
    if (STRTREAD(handle) != 0) return nol::finish(handle, KR_BUSY);
    _MCLRLCK(handle, keynum);

    void* const buffer = handle->reqdata;
    const int16_t size = handle->reqdatalen;
    handle->reqdbyte = 0;
    handle->iostatus = 0;
    int16_t r = FINDKEY(handle);
    handle->status = r;
    int16_t result = r;
    if (r >= 0) {
        if (nol::cur_indx(handle, keynum) != keynum) {
            // The search ran past the last key of this key number.
            SETNULL(handle);
            result = KR_NOTFOUND;
        } else {
            int16_t copied = KRGETDATA(handle, buffer, size);
            if (copied != 0) result = copied;
        }
    }
    handle->reqdata = buffer;
    return nol::finish(handle, nol::bracket_result(ENDREAD(handle), result));
}

int16_t CFIND(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, void* buffer,
              int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, key, rcval, buffer, size);
    return _CFIND(handle);
}

int16_t _CUNQADD(IDXFILE* handle) {
    NOL_API_GUARD;
    if (int16_t rc = nol::check_writable(handle); rc != 0) return rc;
    if (STRTWRIT(handle) != 0) return nol::finish(handle, KR_BUSY);

    // Any entry with this key counts, whatever its record value.
    const int16_t keynum = handle->reqkeynum;
    const int32_t rcval = handle->reqrcval;
    const int16_t datalen = handle->reqdatalen;
    const nol::KeyShield key(handle);
    // From the smallest record value: a key stored only under negative
    // values sorts before (key, 0) and would be missed.
    handle->reqrcval = INT32_MIN;
    handle->reqdatalen = 0;
    // The add's own search for the place then mostly reuses this descent.
    nol::expect_same_key_search();
    int16_t found = _CFIND(handle);
    handle->reqkeynum = keynum;
    key.restore();
    handle->reqrcval = rcval;
    handle->reqdatalen = datalen;

    int16_t result;
    if (found == 0 || found == 1)
        result = KR_NOTFOUND;
    else if (found < KR_NOTFOUND)
        result = found;  // a search that could not read proves no absence
    else
        result = ___CADD(handle, KR_ADD_UNIQUE);
    nol::forget_same_key_search();
    return nol::finish(handle, nol::bracket_result(ENDWRIT(handle), result));
}

int16_t CUNQADD(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, key, rcval, data, datalen);
    return _CUNQADD(handle);
}

int16_t _CDUPADD(IDXFILE* handle) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    return ___CADD(handle, KR_ADD_DUP);
}

int16_t CDUPADD(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    return __CADD(handle, keynum, key, rcval, data, datalen, KR_ADD_DUP);
}

int16_t _CCHANGE(IDXFILE* handle) {
    NOL_API_GUARD;
    if (int16_t rc = nol::check_writable(handle); rc != 0) return rc;
    if (STRTWRIT(handle) != 0) return nol::finish(handle, KR_BUSY);
    int16_t result;
    if (!nol::is_shared(handle)) {
        result = ___CADD(handle, KR_ADD_CHANGE);
    } else {
        result = nol::find_exact(handle);
        if (result == 0) result = nol::change_locked(handle);
    }
    return nol::finish(handle, nol::bracket_result(ENDWRIT(handle), result));
}

int16_t CCHANGE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
                int16_t datalen) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, key, rcval, data, datalen);
    return _CCHANGE(handle);
}

int16_t _CSAVE(IDXFILE* handle) {
    NOL_API_GUARD;
    if (int16_t rc = nol::check_writable(handle); rc != 0) return rc;
    if (!nol::is_shared(handle)) return ___CADD(handle, KR_ADD_SAVE);

    // One write bracket from the search to the change or add, so that no
    // other program adds or removes the entry in between.
    if (STRTWRIT(handle) != 0) return nol::finish(handle, KR_BUSY);
    const int16_t keynum = handle->reqkeynum;
    const int32_t rcval = handle->reqrcval;
    const nol::KeyShield key(handle);
    int16_t found = nol::find_exact(handle);
    handle->reqkeynum = keynum;
    key.restore();
    handle->reqrcval = rcval;

    int16_t result = found;
    if (found == 0)
        result = nol::change_locked(handle);
    else if (found == KR_NOTFOUND)
        result = _CDUPADD(handle);
    return nol::finish(handle, nol::bracket_result(ENDWRIT(handle), result));
}

int16_t CSAVE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
              int16_t datalen) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, key, rcval, data, datalen);
    return _CSAVE(handle);
}

int16_t _CDELETE(IDXFILE* handle) {
    NOL_API_GUARD;
    if (int16_t rc = nol::check_writable(handle); rc != 0) return rc;
    const int16_t keynum = handle->reqkeynum;
    if (!nol::call_keynum_ok(keynum)) return nol::finish(handle, KR_BADARG);
    if (STRTREAD(handle) != 0) return nol::finish(handle, KR_BUSY);
    int16_t result;
    if (!nol::is_shared(handle)) {
        result = __CDLT(handle);
    } else {
        result = nol::find_exact(handle);
        if (result == 0) {
            // Only another program's lock stops the delete.
            int16_t lock = MTSTLOCK(handle, keynum);
            result = lock == KR_LOCKED ? lock : __CDLT(handle);
        }
    }
    return nol::finish(handle, nol::bracket_result(ENDREAD(handle), result));
}

int16_t CDELETE(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    handle->reqkeynum = keynum;
    handle->reqkey = const_cast<void*>(key);
    handle->reqrcval = rcval;
    return _CDELETE(handle);
}

}  // extern "C"
