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
#include <cstddef>
#include <cstring>

#include "btree/cursor.h"
#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/keys.h"
#include "btree/leaf_order.h"
#include "btree/navigate.h"
#include "btree/request_scope.h"
#include "btree/search.h"
#include "btree/string_blocks.h"
#include "index/cursorcalls.h"
#include "index/keycalls.h"
#include "index/request.h"
#include "multiuser/reclock_hooks.h"
#include "multiuser/bracket_hooks.h"
#include "storage/check.h"
#include "storage/handle.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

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
int16_t start_read(IDXFILE* h) { return is_shared(h) ? start_read_bracket(h) : 0; }
int16_t end_read(IDXFILE* h) { return is_shared(h) ? end_read_bracket(h) : 0; }

int16_t begin_move(IDXFILE* h, bool release_lock, Move* m) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    m->keynum = h->reqkeynum;
    if (!call_keynum_ok(m->keynum) || !buffer_ok(h->reqdata, h->reqdatalen))
        return finish(h, KR_BADARG);
    if (start_read(h) != 0) return finish(h, KR_BUSY);
    // A key number holding no record lock, or a call made while locks are
    // busy, has nothing to release.
    if (release_lock && h->lockflag[m->keynum] != 'U' && h->lockbusy != 1)
        release_record_lock(h, m->keynum);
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
        key_incr(h, static_cast<int16_t>(keynum), h->keytype[keynum], key);
        *rcval = INT32_MIN;
    }
}

// Positions keynum's cursor on the first entry at or after (key, rcval,
// piece 0) without copying data or releasing locks: a search status.
int16_t seek(IDXFILE* h, int keynum, uint8_t* key, int32_t rcval) {
    const LocalKeyScope local(h, key);
    h->reqkeynum = static_cast<int16_t>(keynum);
    h->reqkey = key;
    h->reqrcval = rcval;
    h->reqdbyte = 0;
    return find_key(h);
}

// Positions keynum's cursor just after its last entry: a search status.
int16_t seek_past_end(IDXFILE* h, int keynum) {
    // A failed search hands the caller's key back.
    RequestScope key(h, kReqKey);
    h->reqkeynum = static_cast<int16_t>(keynum);
    h->reqkey = zero_key();
    h->reqdbyte = 0;
    h->srchmode = 1;
    int16_t r = find_key(h);
    h->srchmode = 0;
    if (r >= KR_NOTFOUND) key.keep();
    return r;
}

// No earlier entry: the saved position becomes the empty key before every
// record value, so that a later refresh starts at the first entry.
int16_t before_start(IDXFILE* h, int keynum) {
    set_null(h);
    put_cur_key(h, static_cast<int16_t>(keynum), nullptr);
    set_cur_rcval(h, static_cast<int16_t>(keynum), -1);
    return KR_NOTFOUND;
}

// Empties the handle's current entry but keeps what the cursor saved of
// its position, from which a later move finds its place by value.
void clear_current(IDXFILE* h, int keynum) {
    const CursorSnapshot position(h, keynum);
    set_null(h);
}

// The entry at the position was deleted through this handle. After some
// deletes the saved key names the entry before it, which a change or
// delete by value must not reach.
bool deleted_here(IDXFILE* h, int keynum) { return cur_delflag(h, keynum) == 1; }

// The change of cursor_change inside its bracket, the position checked:
// the item at the cursor gets the request's data. key is room for the
// saved key; caller_key the reqkey to hand back when nothing is changed.
int16_t change_at_cursor(IDXFILE* h, int k, uint8_t* key, void* caller_key) {
    if (!is_shared(h)) {
        // The entry at the position gives key and record value.
        RequestScope data(h, kReqData | kReqDatalen);
        if (int16_t cur = current_key(h); cur != 0) {
            data.keep();  // as the failed lookup left them
            h->reqkey = caller_key;
            return cur;
        }
    } else {
        get_cur_key(h, k, key);
        h->reqkey = key;
        h->reqrcval = cur_rcval(h, k);
    }
    // A change by value that found nothing changed nothing either; its
    // search must not move the position.
    CursorSnapshot position(h, k);
    int16_t result;
    {
        const LockBusyScope busy(h);
        result = add_item(h, KR_ADD_CHGCUR);
    }
    if (result != KR_NOTFOUND) position.keep();
    return result;
}

// The permission to change or delete at the cursor.
bool may_change_at_cursor(const IDXFILE* h, int keynum) {
    return h->lockflag[keynum] == 'L' || h->openmode == 'E' || h->lockoptional != 0;
}

bool g_quick_steps = true;

// A walk moves strictly on in entry order: a step that reaches an entry
// not after (or, backward, not before) the one it left has followed a loop
// in the leaf chain. Such a step fails with -30 and leaves the position
// where it was, so a walk over any file ends within as many steps as the
// file has entries. A step between two entries of a leaf already found in
// order is not compared again.
class WalkOrder {
public:
    WalkOrder(IDXFILE* h, int keynum, int direction)
        : h_(h), k_(keynum), c_(existing_cursor(h, keynum)), direction_(direction) {
        if (c_ == nullptr || c_->indx != keynum || c_->delflag != 0) return;
        if (g_quick_steps && !stale(h, keynum)) known_ = step_in_order(h, keynum, *c_, direction);
        if (known_ != nullptr) return;
        saved_ = *c_;
        armed_ = true;
    }
    // A walk whose step is compared in any case (a step into the next
    // leaf, for which no table can tell the order).
    struct Compared {};
    WalkOrder(IDXFILE* h, int keynum, int direction, Compared)
        : h_(h), k_(keynum), c_(existing_cursor(h, keynum)), direction_(direction),
          saved_(*c_), armed_(true) {}
    // The leaf's table for a step known to move on in order, else null.
    const LeafTable* known() const { return known_; }
    // The result of the step, or -30 when it went the wrong way.
    int16_t check(int16_t result) { return armed_ ? compared(result) : result; }

private:
    [[gnu::noinline]] int16_t compared(int16_t result) {
        const bool moved = result == 0 || result == KR_PIECEORDER || result == KR_TRUNCATED;
        if (!moved || c_->indx != k_ || compare() * direction_ > 0) return result;
        *c_ = saved_;
        clear_current(h_, k_);
        return found_damage();
    }

    // The new position against the old one: 1 when it lies after it. The
    // keys are compared where the records hold them.
    int compare() {
        const unsigned type = h_->keytype[k_] & 31u;
        if (int c = type == KT_STRING ? cmp_strings(string_in_place(c_), string_in_place(&saved_))
                                      : key_cmp(h_, k_, type, cur_key_in_place(h_, k_, c_),
                                                cur_key_in_place(h_, k_, &saved_)))
            return c;
        if (c_->rcval != saved_.rcval) return c_->rcval > saved_.rcval ? 1 : -1;
        const int d = piece_of(c_->dbyte), was = piece_of(saved_.dbyte);
        return d == was ? 0 : d > was ? 1 : -1;
    }

    // A string key as cur_key_in_place reads it from record c: its curkey
    // when the NUL lies inside, else the empty value. The record's fields
    // after curkey hold the block read past its last byte.
    static const uint8_t* string_in_place(const KRCURSOR* c) {
        static_assert(offsetof(KRCURSOR, curkey) + (kCurKeyLen + kStringBlock - 1) / kStringBlock * kStringBlock <=
                      sizeof(KRCURSOR));
        static constexpr uint8_t kEmpty[kStringBlock] = {};
        return nul_within(c->curkey, kCurKeyLen) >= 0 ? c->curkey : kEmpty;
    }

    IDXFILE* h_;
    int k_;
    KRCURSOR* c_;
    int direction_;
    const LeafTable* known_ = nullptr;
    KRCURSOR saved_;
    bool armed_ = false;
};

// A stale position on an entry of its key number: the first entry after
// every piece of the old one, found by value, since the old one may be
// gone or have moved.
int16_t next_by_value(IDXFILE* handle, const Move& m) {
    const int16_t k = m.keynum;
    uint8_t key[kKeyRoom] = {};
    get_cur_key(handle, k, key);
    const int32_t old_rcval = cur_rcval(handle, k);
    int32_t rcval = old_rcval;
    uint8_t old_key[kKeyRoom];
    std::memcpy(old_key, key, sizeof key);
    step_past(handle, k, key, &rcval);
    int16_t result;
    {
        const LocalKeyScope local(handle, key);
        result = key_find(handle, k, key, rcval, m.buffer, m.size);
    }
    if (result == 1 || result == 2) result = 0;
    // A damaged item (-12) is still the current entry: the walk goes on
    // past it, so its position stands and is fresh.
    const bool damaged_item = result == KR_PIECEORDER;
    if (result < 0 && !damaged_item) {
        // A retry starts from the same entry again.
        put_cur_key(handle, k, old_key);
        set_cur_rcval(handle, k, old_rcval);
    }
    // A failed search proves nothing about the position.
    if (result >= KR_NOTFOUND || damaged_item) set_cur_updkeyinfo(handle, k, 0);
    return result;
}

// A position that other programs may have moved.
int16_t next_from_stale(IDXFILE* handle, const Move& m, int16_t indx) {
    const int16_t k = m.keynum;
    // Before the first entry (a previous call ran off the start).
    if (indx < k) return cursor_first(handle);
    if (indx > k) {
        // Past the end it stays past the end, as in exclusive mode.
        set_null(handle);
        return KR_NOTFOUND;
    }
    return next_by_value(handle, m);
}

// The rest of a forward move after its first step (result step) from a
// position on piece m_dbyte: the steps past the remaining pieces of that
// item, stopping after its last piece or at a piece number that does not
// go up (a new item), and the data.
int16_t next_item(IDXFILE* handle, const Move& m, const CursorRef& cur, int m_dbyte,
                  int16_t step) {
    while (step >= 0 && !last_piece(m_dbyte) && piece_of(handle->reqdbyte) > piece_of(m_dbyte)) {
        m_dbyte = handle->reqdbyte & 0xFF;
        step = next_key(handle);
    }
    if (step < 0) return step;
    if (cur.indx() == m.keynum) return get_data(handle, m.buffer, m.size);
    // The next entry belongs to a higher key number.
    set_null(handle);
    return KR_NOTFOUND;
}

// A position to be trusted: the forward move from it. known: the leaf's
// table when the first step is known to move on in order.
int16_t next_in_place(IDXFILE* handle, const Move& m, const CursorRef& cur,
                      const LeafTable* known) {
    if (cur.indx() > m.keynum) {
        set_null(handle);
        return KR_NOTFOUND;
    }
    const int m_dbyte = cur.dbyte() & 0xFF;
    return next_item(handle, m, cur, m_dbyte, next_key(handle, known));
}

// The rest of a backward move of a position on an entry of its key number
// after its first step (result step): back to the first piece of that
// item, and its data. An item has at most kMaxPieces pieces, so more steps
// follow a loop of leaves.
int16_t prev_item(IDXFILE* handle, const Move& m, int16_t step) {
    const int16_t k = m.keynum;
    for (int pieces = 1; step >= 0 && piece_of(handle->reqdbyte) != 0;)
        step = ++pieces > kMaxPieces ? found_damage() : prev_key(handle);
    if (step == KR_NOTFOUND) return before_start(handle, k);
    if (step < 0) return step;
    if (cur_indx(handle, k) == k) return get_data(handle, m.buffer, m.size);
    return before_start(handle, k);
}



// The move of quick_step from the last (first) entry of a leaf into the
// next one: the general move from there on, with the step compared as one
// that no table knows. Out of line, so that the step inside a leaf stays
// small.
[[gnu::noinline]] int16_t quick_cross(IDXFILE* h, KRCURSOR* c, int direction, const Move& m) {
    WalkOrder order(h, m.keynum, direction, WalkOrder::Compared{});
    const CursorRef cur(h, c);
    const int m_dbyte = c->dbyte & 0xFF;
    const int16_t step = cross_known(h, c, direction);
    return order.check(direction > 0 ? next_item(h, m, cur, m_dbyte, step) : prev_item(h, m, step));
}

// The common step of a walk on an exclusive file, or on a shared one
// inside the caller's read bracket (the call's own bracket then does
// nothing and no other program can change the file), without the general
// path's layers: the position stands on an entry of its key number, and
// the leaf is known to hold the item it steps to right beside it, in
// order, one step away (step_in_order), or the step goes from the leaf's
// last (first) entry into the next leaf. The effects are the general
// path's for that case: no lock to release, the leaves read as the step
// reads them, the steps, the item's data copied. False in any other case,
// having done no more than the general path does first (iostatus cleared,
// the leaf read); a read of the leaf that fails ends the call as it ends
// the general one.
bool quick_step(IDXFILE* h, int direction, int16_t* result) {
    if (!g_quick_steps || check_open(h) != 0) return false;
    const int16_t k = h->reqkeynum;
    if (!call_keynum_ok(k) || !buffer_ok(h->reqdata, h->reqdatalen)) return false;
    // A position the bracket's validation made stale is found again by the
    // general path.
    if (is_shared(h) && (h->lockstate != 'L' || h->readnest == 0 || stale(h, k))) return false;
    if (h->lockflag[k] != 'U' && h->lockbusy != 1) return false;
    KRCURSOR* c = existing_cursor(h, k);
    if (c == nullptr || c->indx != k || c->delflag != 0) return false;
    // As the general path sets it once the call's checks have passed.
    h->iostatus = 0;
    void* const buffer = h->reqdata;
    const int16_t size = h->reqdatalen;
    auto end = [h, buffer, result](int16_t r) {
        h->reqdata = buffer;
        *result = finish(h, r);
        return true;
    };
    const KRBCB* loaded_from = nullptr;
    if (!holds_node(&g_srchbuf, h, c->ndenum)) {
        // The general step's first read, made here: the order is then
        // known for the leaf it brings.
        if (!node_in_use(h, cursor_node(h, c->ndenum))) return false;
        if (int16_t rc = load_cursor_leaf(h, CursorRef(h, c)); rc != 0) {
            h->status = rc;
            return end(direction < 0 && rc == KR_NOTFOUND ? before_start(h, k) : rc);
        }
        loaded_from = last_read_source();
    }
    if (int16_t r; step_known(h, c, direction, loaded_from, buffer, size, &r)) return end(r);
    if (!step_crosses(h, *c, direction)) return false;
    return end(quick_cross(h, c, direction, Move{k, buffer, size}));
}

}  // namespace

void allow_quick_steps(bool on) { g_quick_steps = on; }

int16_t cursor_next(IDXFILE* handle) {
    if (int16_t r; quick_step(handle, 1, &r)) return r;
    Move m;
    if (int16_t rc = begin_move(handle, true, &m); rc != 0) return rc;
    const CursorRef cur(handle, m.keynum);
    const int16_t indx = cur.indx();
    if (indx == -1) return end_move(handle, m, cursor_first(handle));
    WalkOrder order(handle, m.keynum, 1);
    if (is_shared(handle) && cur.updkeyinfo() != 0)
        return end_move(handle, m, order.check(next_from_stale(handle, m, indx)));
    return end_move(handle, m, order.check(next_in_place(handle, m, cur, order.known())));
}
int16_t cursor_first(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    handle->reqkey = zero_key();
    handle->reqrcval = 0;
    handle->srchmode = -1;
    int16_t r = key_find(handle);
    handle->srchmode = 0;
    if (r >= 0) handle->status = 0;  // every entry tested greater; found is found
    return r < 0 ? handle->status : int16_t{0};
}

int16_t cursor_first(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, buffer, size);
    return cursor_first(handle);
}

int16_t cursor_last(IDXFILE* handle) {
    Move m;
    if (int16_t rc = begin_move(handle, true, &m); rc != 0) return rc;
    int16_t found = seek_past_end(handle, m.keynum);
    handle->reqdata = m.buffer;
    handle->reqdatalen = m.size;
    handle->reqkeynum = m.keynum;
    int16_t result = found;
    if (found >= KR_NOTFOUND) {
        // The place was found just now, under the bracket: it is fresh.
        set_cur_updkeyinfo(handle, m.keynum, 0);
        result = cursor_prev(handle) < 0 ? handle->status : int16_t{0};
    }
    return end_move(handle, m, result);
}

int16_t cursor_last(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, buffer, size);
    return cursor_last(handle);
}

int16_t cursor_next(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, buffer, size);
    return cursor_next(handle);
}

int16_t cursor_prev(IDXFILE* handle) {
    if (int16_t r; quick_step(handle, -1, &r)) return r;
    Move m;
    if (int16_t rc = begin_move(handle, true, &m); rc != 0) return rc;
    const int16_t k = m.keynum;
    WalkOrder order(handle, k, -1);

    if (stale(handle, k)) {
        // Find the place again by value; the step back goes from there.
        const int16_t indx = cur_indx(handle, k);
        int16_t found = 0;
        if (indx > k) {
            found = seek_past_end(handle, k);
        } else if (indx == k) {
            uint8_t key[kKeyRoom] = {};
            get_cur_key(handle, k, key);
            int32_t rcval = cur_rcval(handle, k);
            // After a delete the saved entry may be the one before the
            // deleted item, which is itself the answer.
            if (deleted_here(handle, k)) step_past(handle, k, key, &rcval);
            found = seek(handle, k, key, rcval);
        }
        handle->reqkeynum = k;
        if (found < KR_NOTFOUND) return end_move(handle, m, found);
        set_cur_updkeyinfo(handle, k, 0);
    }

    int16_t result;
    if (cur_indx(handle, k) < k) {
        result = before_start(handle, k);
    } else {
        result = prev_item(handle, m, prev_key(handle, order.known()));
    }
    return end_move(handle, m, order.check(result));
}

int16_t cursor_prev(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, buffer, size);
    return cursor_prev(handle);
}

int16_t cursor_current(IDXFILE* handle) {
    Move m;
    if (int16_t rc = begin_move(handle, false, &m); rc != 0) return rc;
    const int16_t k = m.keynum;

    int16_t result;
    if (cur_indx(handle, k) != k || deleted_here(handle, k)) {
        clear_current(handle, k);
        result = KR_NOTFOUND;
    } else if (stale(handle, k)) {
        uint8_t key[kKeyRoom] = {};
        get_cur_key(handle, k, key);
        const int32_t rcval = cur_rcval(handle, k);
        {
            const LocalKeyScope local(handle, key);
            // The find must not release the record lock being checked.
            const LockBusyScope busy(handle);
            result = key_find(handle, k, key, rcval, m.buffer, m.size);
        }
        if (result > 0) {
            // The entry is gone. The position keeps naming it and stays
            // marked, so that the next move goes on from its value and
            // not from the entry the search reached.
            put_cur_key(handle, k, key);
            set_cur_rcval(handle, k, rcval);
            // Nor does the handle describe the entry reached.
            clear_current(handle, k);
            result = KR_NOCURRENT;
        } else if (result >= KR_NOTFOUND) {
            set_cur_updkeyinfo(handle, k, 0);
        }
    } else {
        result = current_key(handle);
        if (result == 0) result = get_data(handle, m.buffer, m.size);
    }
    return end_move(handle, m, result);
}

int16_t cursor_current(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, buffer, size);
    return cursor_current(handle);
}

int16_t cursor_delete(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    const int16_t k = handle->reqkeynum;
    if (!call_keynum_ok(k)) return finish(handle, KR_BADARG);
    // The record-number list and the lock entries are the library's own.
    if (!may_change_at_cursor(handle, k) && k != KR_LOCKKEY && k != KR_FREERECKEY)
        return finish(handle, KR_NORECLOCK);
    if (cur_indx(handle, k) != k || deleted_here(handle, k))
        return finish(handle, KR_NOTFOUND);
    if (start_write_bracket(handle) != 0) return finish(handle, KR_BUSY);
    release_record_lock(handle, k);

    // Key number 30 too: its entries are every program's, and a stale
    // index may name another program's entry.
    int16_t result;
    if (stale(handle, k) || handle->pathkey != k) {
        // By value: the node and index may not be where the entry is.
        uint8_t key[kKeyRoom] = {};
        get_cur_key(handle, k, key);
        const LocalKeyScope local(handle, key);
        handle->reqkey = key;
        handle->reqrcval = cur_rcval(handle, k);
        // A delete by value that found nothing changed nothing either; its
        // search must not move the position.
        CursorSnapshot position(handle, k);
        {
            const LockBusyScope busy(handle);
            result = delete_item(handle);
        }
        if (result != KR_NOTFOUND) {
            position.keep();
            set_cur_updkeyinfo(handle, k, 0);
        }
    } else {
        result = delete_current(handle);
    }
    return finish(handle, bracket_result(end_write_bracket(handle, result), result));
}

int16_t cursor_delete(IDXFILE* handle, int16_t keynum) {
    if (handle == nullptr) return KR_NOTOPEN;
    handle->reqkeynum = keynum;
    return cursor_delete(handle);
}

int16_t cursor_change(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    const int16_t k = handle->reqkeynum;
    if (!call_keynum_ok(k)) return finish(handle, KR_BADARG);
    if (start_write_bracket(handle) != 0) return finish(handle, KR_BUSY);
    auto end = [handle](int16_t result) {
        return finish(handle, bracket_result(end_write_bracket(handle, result), result));
    };
    if (cur_indx(handle, k) != k || deleted_here(handle, k)) return end(KR_NOTFOUND);
    if (!may_change_at_cursor(handle, k)) return end(KR_NORECLOCK);

    uint8_t key[kKeyRoom] = {};
    int16_t result;
    {
        const LocalKeyScope local(handle, key);
        result = change_at_cursor(handle, k, key, local.saved());
    }
    return end(result);
}

int16_t cursor_change(IDXFILE* handle, int16_t keynum, const void* data, int16_t datalen) {
    if (handle == nullptr) return KR_NOTOPEN;
    store_request(handle, keynum, data, datalen);
    return cursor_change(handle);
}

}  // namespace nol

extern "C" {

int16_t _CFIRST(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_first(handle);
}

int16_t CFIRST(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::cursor_first(handle, keynum, buffer, size);
}

int16_t _CLAST(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_last(handle);
}

int16_t CLAST(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::cursor_last(handle, keynum, buffer, size);
}

int16_t _CNEXT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_next(handle);
}

int16_t CNEXT(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::cursor_next(handle, keynum, buffer, size);
}

int16_t _CPREV(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_prev(handle);
}

int16_t CPREV(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::cursor_prev(handle, keynum, buffer, size);
}

int16_t _CGETCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_current(handle);
}

int16_t CGETCUR(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::cursor_current(handle, keynum, buffer, size);
}

int16_t _CDELCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_delete(handle);
}

int16_t CDELCUR(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cursor_delete(handle, keynum);
}

int16_t _CCHGCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::cursor_change(handle);
}

int16_t CCHGCUR(IDXFILE* handle, int16_t keynum, const void* data, int16_t datalen) {
    NOL_API_GUARD;
    return nol::cursor_change(handle, keynum, data, datalen);
}

}  // extern "C"
