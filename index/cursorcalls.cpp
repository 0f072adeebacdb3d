// The cursor calls: walk one key number in key order (first, last, next,
// previous), return the current entry again, and delete or change it.
// They always stop on the first piece of an item and hand back the joined
// data of all its pieces.
//
// In shared mode a position that other programs may have moved (the
// cursor's updkeyinfo) is found again by its saved key and record value,
// never from its node and index; and a change or delete at the cursor
// needs the record lock of the current entry unless lockoptional is set.
#include <noldb3.h>

#include <climits>
#include <cstring>

#include "btree/cursor.h"
#include "btree/keys.h"
#include "btree/navigate.h"
#include "index/request.h"
#include "multiuser/access.h"
#include "storage/handle.h"
#include "storage/library.h"

namespace nol {
namespace {

constexpr int kPieceMask = 0x7F;
constexpr int kLastPiece = 0x80;
constexpr int kMaxPieces = 128;

// Room for a saved key and the byte its next greater value may add.
constexpr int kKeyRoom = kCurKeyLen + 16;

// The search key of first and last: under srchmode every key of the key
// number sorts after (or before) it, so only its room matters.
const uint8_t kZeroKey[256] = {};

void* zero_key() { return const_cast<uint8_t*>(kZeroKey); }

void store_request(IDXFILE* h, int16_t keynum, const void* buffer, int16_t size) {
    h->reqkeynum = keynum;
    h->reqdata = const_cast<void*>(buffer);
    h->reqdatalen = size;
}

// The opening steps of the moving calls. 0 when the bracket is open and
// the buffer saved; otherwise the result, already in status where it goes.
struct Move {
    int16_t keynum = 0;
    void* buffer = nullptr;
    int16_t size = 0;
};

// The read bracket of an exclusive file takes no lock and never fails.
int16_t start_read(IDXFILE* h) { return is_shared(h) ? STRTREAD(h) : 0; }
int16_t end_read(IDXFILE* h) { return is_shared(h) ? ENDREAD(h) : 0; }

int16_t begin_move(IDXFILE* h, bool release_lock, Move* m) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    m->keynum = h->reqkeynum;
    if (!call_keynum_ok(m->keynum) || !buffer_ok(h->reqdata, h->reqdatalen))
        return finish(h, KR_BADARG);
    if (start_read(h) != 0) return finish(h, KR_BUSY);
    // A key number holding no record lock, or a call made while locks are
    // busy, has nothing to release.
    if (release_lock && h->lockflag[m->keynum] != 'U' && h->lockbusy != 1)
        _MCLRLCK(h, m->keynum);
    m->buffer = h->reqdata;
    m->size = h->reqdatalen;
    h->iostatus = 0;
    return 0;
}

// Every moving call ends here: the caller's buffer goes back into reqdata
// and the bracket's failure replaces the result.
int16_t end_move(IDXFILE* h, const Move& m, int16_t result) {
    h->reqdata = m.buffer;
    return finish(h, bracket_result(end_read(h), result));
}

bool stale(IDXFILE* h, int keynum) {
    return is_shared(h) && cur_updkeyinfo(h, keynum) != 0;
}

// The smallest (key, record value) after every piece of the item at
// (key, rcval): the next record value, or past the largest one the next
// key value with the smallest record value.
void step_past(IDXFILE* h, int keynum, uint8_t* key, int32_t* rcval) {
    if (*rcval < INT32_MAX) {
        ++*rcval;
    } else {
        INCRKEYVAL(h, static_cast<int16_t>(keynum), h->keytype[keynum], key);
        *rcval = INT32_MIN;
    }
}

// Positions keynum's cursor on the first entry at or after (key, rcval,
// piece 0) without copying data or releasing locks: a search status.
int16_t seek(IDXFILE* h, int keynum, uint8_t* key, int32_t rcval) {
    void* const saved = h->reqkey;
    h->reqkeynum = static_cast<int16_t>(keynum);
    h->reqkey = key;
    h->reqrcval = rcval;
    h->reqdbyte = 0;
    int16_t r = FINDKEY(h);
    unpin_key(h, key, saved);
    return r;
}

// Positions keynum's cursor just after its last entry: a search status.
int16_t seek_past_end(IDXFILE* h, int keynum) {
    void* const saved = h->reqkey;
    h->reqkeynum = static_cast<int16_t>(keynum);
    h->reqkey = zero_key();
    h->reqdbyte = 0;
    h->srchmode = 1;
    int16_t r = FINDKEY(h);
    h->srchmode = 0;
    if (r < KR_NOTFOUND) h->reqkey = saved;
    return r;
}

// No earlier entry: the saved position becomes the empty key before every
// record value, so that a later refresh starts at the first entry.
int16_t before_start(IDXFILE* h, int keynum) {
    SETNULL(h);
    PUTCURKEY(h, static_cast<int16_t>(keynum), nullptr);
    FPUTRCVAL(h, static_cast<int16_t>(keynum), -1);
    return KR_NOTFOUND;
}

// Empties the handle's current entry but keeps what the cursor saved of
// its position, from which a later move finds its place by value.
void clear_current(IDXFILE* h, int keynum) {
    KRCURSOR* c = existing_cursor(h, keynum);
    KRCURSOR kept{};
    if (c != nullptr) kept = *c;
    SETNULL(h);
    if (c != nullptr) *c = kept;
}

// A change or delete by value that found nothing changed nothing either;
// its search must not move the position.
class KeepCursor {
public:
    KeepCursor(IDXFILE* h, int keynum) : c_(existing_cursor(h, keynum)) {
        if (c_ != nullptr) saved_ = *c_;
    }
    void restore() const {
        if (c_ != nullptr) *c_ = saved_;
    }

private:
    KRCURSOR* c_;
    KRCURSOR saved_{};
};

// The entry at the position was deleted through this handle. After some
// deletes the saved key names the entry before it, which a change or
// delete by value must not reach.
bool deleted_here(IDXFILE* h, int keynum) { return cur_delflag(h, keynum) == 1; }

// The permission to change or delete at the cursor.
bool may_change_at_cursor(const IDXFILE* h, int keynum) {
    return h->lockflag[keynum] == 'L' || h->openmode == 'E' || h->lockoptional != 0;
}

// A walk moves strictly on in entry order: a step that reaches an entry
// not after (or, backward, not before) the one it left has followed a loop
// in the leaf chain. Such a step fails with -30 and leaves the position
// where it was, so a walk over any file ends within as many steps as the
// file has entries.
class WalkOrder {
public:
    WalkOrder(IDXFILE* h, int keynum) : h_(h), k_(keynum), c_(existing_cursor(h, keynum)) {
        if (c_ == nullptr || c_->indx != keynum || c_->delflag != 0) return;
        saved_ = *c_;
        get_cur_key(h, keynum, key_);
        armed_ = true;
    }
    // The result of the step, or -30 when it went the wrong way.
    int16_t check(int16_t result, int direction) {
        const bool moved = result == 0 || result == KR_PIECEORDER || result == KR_TRUNCATED;
        if (!armed_ || !moved || c_->indx != k_ || compare() * direction > 0) return result;
        *c_ = saved_;
        clear_current(h_, k_);
        return KR_DAMAGED;
    }

private:
    // The new position against the old one: 1 when it lies after it.
    int compare() {
        uint8_t now[kKeyRoom] = {};
        get_cur_key(h_, k_, now);
        const unsigned type = h_->keytype[k_] & 31u;
        if (int c = KRKEYCMP(h_, static_cast<int16_t>(k_), static_cast<uint8_t>(type), now, key_))
            return c;
        if (c_->rcval != saved_.rcval) return c_->rcval > saved_.rcval ? 1 : -1;
        const int d = c_->dbyte & kPieceMask, was = saved_.dbyte & kPieceMask;
        return d == was ? 0 : d > was ? 1 : -1;
    }

    IDXFILE* h_;
    int k_;
    KRCURSOR* c_;
    KRCURSOR saved_{};
    uint8_t key_[kKeyRoom] = {};
    bool armed_ = false;
};

// CNEXT under the library lock its callers hold.
int16_t cursor_next(IDXFILE* handle) {
    Move m;
    if (int16_t rc = begin_move(handle, true, &m); rc != 0) return rc;
    const int16_t k = m.keynum;
    const CursorRef cur(handle, k);
    const int16_t indx = cur.indx();

    if (indx == -1) return end_move(handle, m, _CFIRST(handle));
    WalkOrder order(handle, k);

    int16_t result;
    if (is_shared(handle) && cur.updkeyinfo() != 0) {
        if (indx < k) {
            // Before the first entry (a previous call ran off the start).
            result = _CFIRST(handle);
        } else if (indx > k) {
            // Past the end it stays past the end, as in exclusive mode.
            SETNULL(handle);
            result = KR_NOTFOUND;
        } else {
            // The first entry after every piece of the old one, found by
            // value: the old one may be gone or have moved.
            uint8_t key[kKeyRoom] = {};
            GETCURKEY(handle, k, key);
            const int32_t old_rcval = FGETRCVAL(handle, k);
            int32_t rcval = old_rcval;
            uint8_t old_key[kKeyRoom];
            std::memcpy(old_key, key, sizeof key);
            step_past(handle, k, key, &rcval);
            void* const saved_key = handle->reqkey;
            result = CFIND(handle, k, key, rcval, m.buffer, m.size);
            unpin_key(handle, key, saved_key);
            if (result == 1 || result == 2) result = 0;
            // A damaged item (-12) is still the current entry: the walk goes
            // on past it, so its position stands and is fresh.
            const bool damaged_item = result == KR_PIECEORDER;
            if (result < 0 && !damaged_item) {
                // A retry starts from the same entry again.
                PUTCURKEY(handle, k, old_key);
                FPUTRCVAL(handle, k, old_rcval);
            }
            // A failed search proves nothing about the position.
            if (result >= KR_NOTFOUND || damaged_item) set_cur_updkeyinfo(handle, k, 0);
        }
        return end_move(handle, m, order.check(result, 1));
    }

    if (indx > k) {
        SETNULL(handle);
        return end_move(handle, m, KR_NOTFOUND);
    }
    // Skip the remaining pieces of the current item: stop after its last
    // piece, or at a piece number that does not go up (a new item).
    int m_dbyte = cur.dbyte() & 0xFF;
    int16_t step;
    for (;;) {
        step = next_key(handle);
        if (step < 0 || (m_dbyte & kLastPiece) != 0) break;
        if ((handle->reqdbyte & kPieceMask) <= (m_dbyte & kPieceMask)) break;
        m_dbyte = handle->reqdbyte & 0xFF;
    }
    if (step < 0)
        result = step;
    else if (cur.indx() == k)
        result = get_data(handle, m.buffer, m.size);
    else {
        // The next entry belongs to a higher key number.
        SETNULL(handle);
        result = KR_NOTFOUND;
    }
    return end_move(handle, m, order.check(result, 1));
}

}  // namespace
}  // namespace nol

extern "C" {

int16_t _CFIRST(IDXFILE* handle) {
    NOL_API_GUARD;
    if (nol::check_open(handle) != 0) return KR_NOTOPEN;
    handle->reqkey = nol::zero_key();
    handle->reqrcval = 0;
    handle->srchmode = -1;
    int16_t r = _CFIND(handle);
    handle->srchmode = 0;
    if (r >= 0) handle->status = 0;  // every entry tested greater; found is found
    return r < 0 ? handle->status : int16_t{0};
}

int16_t CFIRST(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, buffer, size);
    return _CFIRST(handle);
}

int16_t _CLAST(IDXFILE* handle) {
    NOL_API_GUARD;
    nol::Move m;
    if (int16_t rc = nol::begin_move(handle, true, &m); rc != 0) return rc;
    int16_t found = nol::seek_past_end(handle, m.keynum);
    handle->reqdata = m.buffer;
    handle->reqdatalen = m.size;
    handle->reqkeynum = m.keynum;
    int16_t result = found;
    if (found >= KR_NOTFOUND) {
        // The place was found just now, under the bracket: it is fresh.
        nol::set_cur_updkeyinfo(handle, m.keynum, 0);
        result = _CPREV(handle) < 0 ? handle->status : int16_t{0};
    }
    return nol::end_move(handle, m, result);
}

int16_t CLAST(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, buffer, size);
    return _CLAST(handle);
}

int16_t _CNEXT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_next(handle);
}

int16_t CNEXT(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, buffer, size);
    return nol::cursor_next(handle);
}

int16_t _CPREV(IDXFILE* handle) {
    NOL_API_GUARD;
    nol::Move m;
    if (int16_t rc = nol::begin_move(handle, true, &m); rc != 0) return rc;
    const int16_t k = m.keynum;
    nol::WalkOrder order(handle, k);

    if (nol::stale(handle, k)) {
        // Find the place again by value; the step back goes from there.
        const int16_t indx = nol::cur_indx(handle, k);
        int16_t found = 0;
        if (indx > k) {
            found = nol::seek_past_end(handle, k);
        } else if (indx == k) {
            uint8_t key[nol::kKeyRoom] = {};
            GETCURKEY(handle, k, key);
            int32_t rcval = FGETRCVAL(handle, k);
            // After a delete the saved entry may be the one before the
            // deleted item, which is itself the answer.
            if (nol::deleted_here(handle, k)) nol::step_past(handle, k, key, &rcval);
            found = nol::seek(handle, k, key, rcval);
        }
        handle->reqkeynum = k;
        if (found < KR_NOTFOUND) return nol::end_move(handle, m, found);
        nol::set_cur_updkeyinfo(handle, k, 0);
    }

    int16_t result;
    if (nol::cur_indx(handle, k) < k) {
        result = nol::before_start(handle, k);
    } else {
        // Back to the first piece of the previous item; an item has at
        // most 128 pieces, so more steps follow a loop of leaves.
        int16_t step;
        int pieces = 0;
        do {
            step = ++pieces > nol::kMaxPieces ? int16_t{KR_DAMAGED} : PREVKEY(handle);
        } while (step >= 0 && (handle->reqdbyte & nol::kPieceMask) != 0);
        if (step == KR_NOTFOUND)
            result = nol::before_start(handle, k);
        else if (step < 0)
            result = step;
        else if (nol::cur_indx(handle, k) == k)
            result = KRGETDATA(handle, m.buffer, m.size);
        else
            result = nol::before_start(handle, k);
    }
    return nol::end_move(handle, m, order.check(result, -1));
}

int16_t CPREV(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, buffer, size);
    return _CPREV(handle);
}

int16_t _CGETCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    nol::Move m;
    if (int16_t rc = nol::begin_move(handle, false, &m); rc != 0) return rc;
    const int16_t k = m.keynum;

    int16_t result;
    if (nol::cur_indx(handle, k) != k || nol::deleted_here(handle, k)) {
        nol::clear_current(handle, k);
        result = KR_NOTFOUND;
    } else if (nol::stale(handle, k)) {
        uint8_t key[nol::kKeyRoom] = {};
        GETCURKEY(handle, k, key);
        const int32_t rcval = FGETRCVAL(handle, k);
        void* const saved_key = handle->reqkey;
        // The find must not release the record lock being checked.
        const int16_t busy = handle->lockbusy;
        handle->lockbusy = 1;
        result = CFIND(handle, k, key, rcval, m.buffer, m.size);
        handle->lockbusy = busy;
        nol::unpin_key(handle, key, saved_key);
        if (result > 0) {
            // The entry is gone. The position keeps naming it and stays
            // marked, so that the next move goes on from its value and
            // not from the entry the search reached.
            PUTCURKEY(handle, k, key);
            FPUTRCVAL(handle, k, rcval);
            // Nor does the handle describe the entry reached.
            nol::clear_current(handle, k);
            result = KR_NOCURRENT;
        } else if (result >= KR_NOTFOUND) {
            nol::set_cur_updkeyinfo(handle, k, 0);
        }
    } else {
        result = KRCURKEY(handle);
        if (result == 0) result = KRGETDATA(handle, m.buffer, m.size);
    }
    return nol::end_move(handle, m, result);
}

int16_t CGETCUR(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, buffer, size);
    return _CGETCUR(handle);
}

int16_t _CDELCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    if (nol::check_open(handle) != 0) return KR_NOTOPEN;
    if (handle->access == 1) return KR_READONLY;
    const int16_t k = handle->reqkeynum;
    if (!nol::call_keynum_ok(k)) return nol::finish(handle, KR_BADARG);
    // The record-number list and the lock entries are the library's own.
    if (!nol::may_change_at_cursor(handle, k) && k != KR_LOCKKEY && k != KR_FREERECKEY)
        return nol::finish(handle, KR_NORECLOCK);
    if (nol::cur_indx(handle, k) != k || nol::deleted_here(handle, k))
        return nol::finish(handle, KR_NOTFOUND);
    if (STRTWRIT(handle) != 0) return nol::finish(handle, KR_BUSY);
    _MCLRLCK(handle, k);

    // Key number 30 too: its entries are every program's, and a stale
    // index may name another program's entry.
    int16_t result;
    if (nol::stale(handle, k) || handle->pathkey != k) {
        // By value: the node and index may not be where the entry is.
        uint8_t key[nol::kKeyRoom] = {};
        GETCURKEY(handle, k, key);
        void* const saved_key = handle->reqkey;
        handle->reqkey = key;
        handle->reqrcval = FGETRCVAL(handle, k);
        const nol::KeepCursor position(handle, k);
        const int16_t busy = handle->lockbusy;
        handle->lockbusy = 1;
        result = __CDLT(handle);
        handle->lockbusy = busy;
        nol::unpin_key(handle, key, saved_key);
        if (result == KR_NOTFOUND)
            position.restore();
        else
            nol::set_cur_updkeyinfo(handle, k, 0);
    } else {
        result = DELCUR(handle);
    }
    return nol::finish(handle, nol::bracket_result(ENDWRIT(handle), result));
}

int16_t CDELCUR(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    handle->reqkeynum = keynum;
    return _CDELCUR(handle);
}

int16_t _CCHGCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    if (nol::check_open(handle) != 0) return KR_NOTOPEN;
    if (handle->access == 1) return KR_READONLY;
    const int16_t k = handle->reqkeynum;
    if (!nol::call_keynum_ok(k)) return nol::finish(handle, KR_BADARG);
    if (STRTWRIT(handle) != 0) return nol::finish(handle, KR_BUSY);
    auto end = [handle](int16_t result) {
        return nol::finish(handle, nol::bracket_result(ENDWRIT(handle), result));
    };
    if (nol::cur_indx(handle, k) != k || nol::deleted_here(handle, k)) return end(KR_NOTFOUND);
    if (!nol::may_change_at_cursor(handle, k)) return end(KR_NORECLOCK);

    void* const data = handle->reqdata;
    const int16_t datalen = handle->reqdatalen;
    void* const saved_key = handle->reqkey;
    uint8_t key[nol::kKeyRoom] = {};
    if (!nol::is_shared(handle)) {
        // The entry at the position gives key and record value.
        int16_t cur = KRCURKEY(handle);
        if (cur != 0) {
            handle->reqkey = saved_key;
            return end(cur);
        }
        handle->reqdata = data;
        handle->reqdatalen = datalen;
    } else {
        GETCURKEY(handle, k, key);
        handle->reqkey = key;
        handle->reqrcval = FGETRCVAL(handle, k);
    }
    const nol::KeepCursor position(handle, k);
    const int16_t busy = handle->lockbusy;
    handle->lockbusy = 1;
    int16_t result = ___CADD(handle, KR_ADD_CHGCUR);
    handle->lockbusy = busy;
    nol::unpin_key(handle, key, saved_key);
    if (result == KR_NOTFOUND) position.restore();
    return end(result);
}

int16_t CCHGCUR(IDXFILE* handle, int16_t keynum, const void* data, int16_t datalen) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    nol::store_request(handle, keynum, data, datalen);
    return _CCHGCUR(handle);
}

}  // extern "C"
