// Semaphores and record locks, kept as entries of key number 30 so that
// every program that opens the file sees them. An entry holds its owner's
// share slot; an entry whose slot is no longer held is stale.
#include <cstring>

#include "btree/cursor.h"
#include "btree/keys.h"
#include "btree/request_scope.h"
#include "index/cursorcalls.h"
#include "index/keycalls.h"
#include "multiuser/access.h"
#include "multiuser/bracket_hooks.h"
#include "multiuser/lockbytes.h"
#include "multiuser/reclock_hooks.h"
#include "storage/byteorder.h"
#include "storage/check.h"
#include "storage/handle.h"
#include "storage/layout.h"
#include "storage/library.h"

namespace nol {
namespace {

constexpr int kKeyBuf = 256;     // any key measure, the lock key's two bytes included
constexpr int16_t kOwnerLen = 2;
constexpr int16_t kNoOwner = -1;  // an entry without owner data: no live slot holds it

// The request fields and the current-entry description, which every
// operation here hands back as it found them. The key value is kept too:
// the caller's reqkey may point into curkeybuf, which the nested calls
// overwrite. The search mode is normal meanwhile: the first and last calls
// release their lock with theirs still set, and the lock's own entry must
// be found by its key.
class SavedRequest {
public:
    explicit SavedRequest(IDXFILE* h)
        : saved_(h, kReqKeynum | kReqKey | kReqRcval | kReqData | kReqDatalen | kReqRetdatalen |
                        kReqDbyte | kReqCurkey | kReqSrchmode) {
        h->srchmode = 0;
    }

private:
    RequestScope saved_;
};

// Runs `body` inside a write bracket with lockbusy raised, so that the
// record-lock releases of the nested index calls leave key number 30 alone.
// -102 when the bracket cannot begin; the bracket's failure replaces the
// result.
// Key number 30 holds counted values; under another type (a damaged
// header) its entries cannot be told apart, so none is touched.
// A semaphore's state is an answer, not a failure: what the call did on
// the way (a stale entry removed) stands.
int16_t failure_of(int16_t result) {
    return result == KR_LOCKED || result == KR_LOCKMINE || result == KR_LOCKFREE ? int16_t{0}
                                                                                  : result;
}

template <typename Body>
int16_t in_semaphore_bracket(IDXFILE* h, Body body) {
    if (!is_counted_type(key_type(h, KR_LOCKKEY))) return found_damage();
    if (start_write_bracket(h) != 0) return KR_BUSY;
    const LockBusyScope busy(h);
    int16_t result;
    {
        const SavedRequest saved(h);
        result = body();
    }
    int16_t ended = end_write_bracket(h, failure_of(result));
    return ended != 0 ? ended : result;
}

int16_t finish(IDXFILE* h, int16_t result) {
    h->status = result;
    return result;
}

// The caller's key, copied so that the nested calls never read it from a
// buffer they write (curkeybuf). A null key is the empty value.
void copy_key(const IDXFILE* h, const void* key, uint8_t (&out)[kKeyBuf]) {
    std::memset(out, 0, sizeof out);
    key_copy(h, KR_LOCKKEY, out, key);
}

void put_owner(const IDXFILE* h, uint8_t* data, int16_t owner) {
    int16_t stored = file16(owner, h->byteorder);
    std::memcpy(data, &stored, sizeof stored);
}

// CFIND of the entry (key, value) of key number 30; on an exact find,
// `owner` is the slot its data names.
int16_t find_entry(IDXFILE* h, const uint8_t* key, int32_t value, int16_t* owner) {
    uint8_t data[kOwnerLen] = {};
    int16_t rc = key_find(h, KR_LOCKKEY, key, value, data, kOwnerLen);
    *owner = kNoOwner;
    if (rc == 0 && h->reqdatalen >= kOwnerLen) {
        int16_t stored;
        std::memcpy(&stored, data, sizeof stored);
        *owner = file16(stored, h->byteorder);
    }
    return rc;
}

// A semaphore is set or cleared only in the name of this handle's
// own slot: naming another slot would set an entry that protects nothing
// (a free slot) or clear another program's.
bool own_slot(const IDXFILE* h, int16_t owner) {
    return valid_share_slot(owner) && owner == h->shrslot;
}

bool owner_alive(IDXFILE* h, int16_t owner) { return test_share_slot(h, owner) != -1; }

int16_t set_semaphore(IDXFILE* h, const void* key, int32_t value, int16_t owner) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (!is_shared(h)) return finish(h, 0);
    if (!own_slot(h, owner)) return finish(h, KR_BADARG);
    uint8_t k[kKeyBuf];
    copy_key(h, key, k);
    uint8_t data[kOwnerLen];
    put_owner(h, data, owner);
    return finish(h, in_semaphore_bracket(h, [&]() -> int16_t {
        int16_t rc = key_dup_add(h, KR_LOCKKEY, k, value, data, kOwnerLen);
        if (rc != KR_NOTFOUND) return rc;
        // Taken already: only an owner that has ended gives it up.
        int16_t holder;
        if (find_entry(h, k, value, &holder) != 0 || owner_alive(h, holder)) return KR_LOCKED;
        rc = key_delete(h, KR_LOCKKEY, k, value);
        if (rc != 0) return rc;
        return key_dup_add(h, KR_LOCKKEY, k, value, data, kOwnerLen);
    }));
}

int16_t clear_semaphore(IDXFILE* h, const void* key, int32_t value, int16_t owner) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (!is_shared(h) || h->lockbusy == 1) return finish(h, 0);
    if (!own_slot(h, owner)) return finish(h, KR_BADARG);
    uint8_t k[kKeyBuf];
    copy_key(h, key, k);
    return finish(h, in_semaphore_bracket(h, [&]() -> int16_t {
        int16_t holder;
        int16_t rc = find_entry(h, k, value, &holder);
        if (rc != 0) return rc;  // the search result: -1, 1, 2 or a failure
        if (holder != owner) return KR_LOCKED;
        return cursor_delete(h, KR_LOCKKEY);
    }));
}

int16_t test_semaphore(IDXFILE* h, const void* key, int32_t value, int16_t owner) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (!is_shared(h)) return finish(h, KR_LOCKMINE);
    uint8_t k[kKeyBuf];
    copy_key(h, key, k);
    return finish(h, in_semaphore_bracket(h, [&]() -> int16_t {
        int16_t holder;
        int16_t rc = find_entry(h, k, value, &holder);
        if (rc == KR_NOTFOUND || rc == 1 || rc == 2) return KR_LOCKFREE;
        if (rc != 0) return rc;
        if (holder == owner) return KR_LOCKMINE;
        if (owner_alive(h, holder)) return KR_LOCKED;
        rc = key_delete(h, KR_LOCKKEY, k, value);
        return rc == 0 ? int16_t{KR_LOCKFREE} : rc;
    }));
}

int16_t sweep_semaphores(IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (!is_shared(h)) return finish(h, 0);
    int16_t rc = in_semaphore_bracket(h, [&]() -> int16_t {
        uint8_t data[kOwnerLen] = {};
        auto owner = [&] {
            int16_t stored;
            std::memcpy(&stored, data, sizeof stored);
            return h->reqdatalen >= kOwnerLen ? file16(stored, h->byteorder) : kNoOwner;
        };
        int16_t step = cursor_first(h, KR_LOCKKEY, data, kOwnerLen);
        while (step == 0) {
            if (owner() == h->shrslot) {
                step = cursor_delete(h, KR_LOCKKEY);
                if (step != 0) return step;
            }
            step = cursor_next(h, KR_LOCKKEY, data, kOwnerLen);
        }
        return step == KR_NOTFOUND ? int16_t{0} : step;
    });
    // Every entry of this slot is gone, record locks included.
    if (rc == 0)
        for (int k = kFirstCallKey; k <= kLastCallKey; ++k) h->lockflag[k] = 'U';
    return finish(h, rc);
}

// Opening checks of the record-lock calls: -3 (status untouched), -2.
int16_t check_lock_call(IDXFILE* h, int keynum) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (!call_keynum_ok(keynum)) return finish(h, KR_BADARG);
    return 0;
}

// The key number's position rests on an entry of its own that this handle
// has not deleted.
bool on_current_entry(const IDXFILE* h, int keynum) {
    const KRCURSOR* c = existing_cursor(h, keynum);
    return c != nullptr && c->indx == keynum && c->delflag != 1;
}

// [length of the current key][key number][current key]. As a counted value
// its length byte covers the key number and all but the last key byte;
// every program builds it this way, so it must stay so.
int build_lock_key(IDXFILE* h, int keynum, uint8_t* out) {
    uint8_t cur[kKeyBuf] = {};
    get_cur_key(h, keynum, cur);
    int len = key_len(h, keynum, cur);
    if (len > kKeyBuf - 2) len = kKeyBuf - 2;
    out[0] = static_cast<uint8_t>(len);
    out[1] = static_cast<uint8_t>(keynum);
    std::memcpy(out + 2, cur, static_cast<size_t>(len));
    return len;
}

int16_t test_lock(IDXFILE* h, int keynum) {
    if (int16_t rc = check_lock_call(h, keynum); rc != 0) return rc;
    if (!on_current_entry(h, keynum)) return finish(h, KR_NOCURRENT);
    if (h->lockflag[keynum] == 'L') return finish(h, KR_LOCKMINE);
    if (!is_shared(h)) return finish(h, KR_LOCKFREE);
    uint8_t lockkey[kKeyBuf];
    build_lock_key(h, keynum, lockkey);
    return test_semaphore(h, lockkey, cur_rcval(h, keynum), h->shrslot);
}

int16_t set_lock(IDXFILE* h, int keynum) {
    if (int16_t rc = check_lock_call(h, keynum); rc != 0) return rc;
    if (!is_shared(h)) {
        h->lockflag[keynum] = 'L';
        return finish(h, 0);
    }
    if (h->lockbusy == 1 || h->lockflag[keynum] == 'L') return finish(h, 0);
    if (!on_current_entry(h, keynum)) return finish(h, KR_NOCURRENT);
    if (start_write_bracket(h) != 0) return finish(h, KR_BUSY);
    int16_t result = KR_NOCURRENT;
    {
        const SavedRequest saved(h);
        uint8_t none[1];
        // The entry as it stands now: another program may have removed it.
        if (cursor_current(h, static_cast<int16_t>(keynum), none, 0) == 0) {
            uint8_t lockkey[kKeyBuf];
            build_lock_key(h, keynum, lockkey);
            result = set_semaphore(h, lockkey, cur_rcval(h, keynum), h->shrslot);
            if (result == 0) h->lockflag[keynum] = 'L';
        }
    }
    int16_t ended = end_write_bracket(h, failure_of(result));
    return finish(h, ended != 0 ? ended : result);
}

int16_t clear_lock(IDXFILE* h, int keynum) {
    if (int16_t rc = check_lock_call(h, keynum); rc != 0) return rc;
    if (!is_shared(h)) {
        h->lockflag[keynum] = 'U';
        return finish(h, 0);
    }
    if (h->lockbusy == 1) return finish(h, 0);
    if (h->lockflag[keynum] != 'L') {
        // Not believed held: nothing is removed, a lock found is reported.
        int16_t rc = test_lock(h, keynum);
        return finish(h, rc == KR_LOCKFREE ? int16_t{0} : rc);
    }
    if (!on_current_entry(h, keynum)) return finish(h, KR_NOCURRENT);
    uint8_t lockkey[kKeyBuf];
    build_lock_key(h, keynum, lockkey);
    int16_t rc = clear_semaphore(h, lockkey, cur_rcval(h, keynum), h->shrslot);
    if (rc == 0) h->lockflag[keynum] = 'U';
    return finish(h, rc);
}

// The release before a position moves. Once it has moved the flag could
// only describe the wrong entry, so it goes to U whatever the release
// reported; a lock entry left behind still belongs to this slot and goes
// with it at close. While lockbusy is raised the lock is kept on purpose.
int16_t release_before_move(IDXFILE* h, int keynum) {
    if (int16_t rc = check_lock_call(h, keynum); rc != 0) return rc;
    if (h->lockflag[keynum] == 'U' || h->lockbusy == 1) return 0;
    int16_t rc = clear_lock(h, keynum);
    h->lockflag[keynum] = 'U';
    return rc;
}

}  // namespace

int16_t sweep_slot_semaphores(IDXFILE* handle) { return sweep_semaphores(handle); }

void release_record_locks(IDXFILE* handle) {
    const RequestScope status(handle, kReqStatus);
    for (int16_t k = kFirstCallKey; k <= kLastCallKey; ++k)
        if (existing_cursor(handle, k) != nullptr) clear_lock(handle, k);
}

int16_t release_record_lock(IDXFILE* handle, int16_t keynum) {
    return release_before_move(handle, keynum);
}

int16_t set_record_lock(IDXFILE* handle, int16_t keynum) { return set_lock(handle, keynum); }
int16_t clear_record_lock(IDXFILE* handle, int16_t keynum) { return clear_lock(handle, keynum); }
int16_t test_record_lock(IDXFILE* handle, int16_t keynum) { return test_lock(handle, keynum); }

}  // namespace nol

extern "C" {

int16_t MSETSEMA(IDXFILE* handle, const void* key, int32_t value, int16_t owner) {
    NOL_API_GUARD;
    return nol::set_semaphore(handle, key, value, owner);
}

int16_t MCLRSEMA(IDXFILE* handle, const void* key, int32_t value, int16_t owner) {
    NOL_API_GUARD;
    return nol::clear_semaphore(handle, key, value, owner);
}

int16_t MTSTSEMA(IDXFILE* handle, const void* key, int32_t value, int16_t owner) {
    NOL_API_GUARD;
    return nol::test_semaphore(handle, key, value, owner);
}

int16_t MZAPSEMA(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::sweep_semaphores(handle);
}

int16_t MBLDLOCK(IDXFILE* handle, void* buffer, int16_t keynum) {
    NOL_API_GUARD;
    if (nol::check_open(handle) != 0) return KR_NOTOPEN;
    if (buffer == nullptr || !nol::call_keynum_ok(keynum)) return KR_BADARG;
    uint8_t lockkey[nol::kKeyBuf];
    int len = nol::build_lock_key(handle, keynum, lockkey);
    std::memcpy(buffer, lockkey, static_cast<size_t>(len) + 2);
    return static_cast<int16_t>(len);
}

int16_t MSETLOCK(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::set_lock(handle, keynum);
}

int16_t MCLRLOCK(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::clear_lock(handle, keynum);
}

int16_t _MCLRLCK(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::release_before_move(handle, keynum);
}

int16_t MTSTLOCK(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::test_lock(handle, keynum);
}

}  // extern "C"
