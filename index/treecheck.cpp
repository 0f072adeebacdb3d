// The tree check: every key number walked through the cursor calls, and
// every item whose pieces are not numbered 0, 1, 2, ... copied with all
// the pieces that remain into a side file, where it can be looked at or
// added back. The examined file is opened read only and never changed.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "btree/cursor.h"
#include "btree/insert.h"
#include "btree/keys.h"
#include "btree/navigate.h"
#include "btree/node.h"
#include "btree/search.h"
#include "index/cursorcalls.h"
#include "index/keycalls.h"
#include "index/maintenance.h"
#include "multiuser/access.h"
#include "multiuser/bracket_hooks.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {
namespace {

bool same_item(IDXFILE* h, int keynum, const std::vector<uint8_t>& key, int32_t rcval) {
    if (cur_indx(h, static_cast<int16_t>(keynum)) != keynum || h->reqrcval != rcval) return false;
    if (key.empty()) return true;  // a type without layout tells no items apart
    return key_cmp(h, keynum, key_type(h, keynum), h->curkeybuf, key.data()) == 0;
}

// All the pieces that remain of the item at keynum's position, joined in
// order. The position is left on its last piece.
DamagedItem gather(IDXFILE* h, int keynum) {
    DamagedItem d;
    d.keynum = static_cast<uint8_t>(keynum);
    d.keytype = h->keytype[keynum];
    d.rcval = h->reqrcval;
    const int keylen = key_len(h, keynum, h->curkeybuf);
    d.key.assign(h->curkeybuf, h->curkeybuf + keylen);
    // Data the side file can take again under this key.
    const size_t room = std::min<size_t>(kWalkBuffer, size_t{kMaxPieces} * static_cast<size_t>(
                                                          kPieceRoom - std::min(keylen, kPieceRoom - 1)));
    const bool shared = is_shared(h);
    if (shared && start_read_bracket(h) != 0) return d;
    h->reqkeynum = static_cast<int16_t>(keynum);
    for (int16_t st = current_key(h); st == 0; st = next_key(h)) {
        if (!same_item(h, keynum, d.key, d.rcval)) break;
        ++d.pieces;
        const int len = h->reqdata != nullptr && h->reqdatalen > 0 ? h->reqdatalen : 0;
        const size_t take = std::min<size_t>(static_cast<size_t>(len), room - d.data.size());
        const auto* p = static_cast<const uint8_t*>(h->reqdata);
        if (take > 0) d.data.insert(d.data.end(), p, p + take);
        if (take < static_cast<size_t>(len)) d.truncated = true;
    }
    if (shared) end_read_bracket(h);
    return d;
}

// The first item after (key, rcval), found by value: whatever became of
// the pieces or the links after it.
int16_t find_after(IDXFILE* h, int keynum, uint8_t (&key)[kKeyRoom], int32_t rcval,
                   uint8_t* buffer) {
    if (rcval < INT32_MAX) {
        ++rcval;
    } else {
        key_incr(h, static_cast<int16_t>(keynum), h->keytype[keynum], key);
        rcval = INT32_MIN;
    }
    int16_t r = key_find(h, static_cast<int16_t>(keynum), key, rcval, buffer, kWalkBuffer);
    h->reqkey = h->curkeybuf;
    return r == 1 || r == 2 ? int16_t{0} : r;
}

}  // namespace

WalkStats walk_items(IDXFILE* h, const std::function<void(const DamagedItem&)>& found,
                     const std::function<void(int keynum)>& progress) {
    NOL_API_GUARD;
    WalkStats stats;
    std::vector<uint8_t> buffer(kWalkBuffer);
    // No key number can hold more items than the file has entries: a walk
    // beyond that is going round a loop of sibling links.
    const int64_t max_steps = int64_t{h->nodecount} * KR_MAXENTRIES + 1;
    for (int k = 1; k <= KR_LOCKKEY; ++k) {
        if (progress) progress(k);
        int16_t r = cursor_first(h, static_cast<int16_t>(k), buffer.data(), kWalkBuffer);
        int failures = 0;
        for (int64_t steps = 0; r != KR_NOTFOUND; ++steps) {
            if (steps > max_steps) {
                ++stats.failed_steps;
                stats.last_failure = KR_DAMAGED;
                break;
            }
            if (r == 0) {
                ++stats.items;
                failures = 0;
                r = cursor_next(h, static_cast<int16_t>(k), buffer.data(), kWalkBuffer);
                continue;
            }
            uint8_t key[kKeyRoom] = {};
            int32_t rcval;
            if (r == KR_PIECEORDER) {
                ++stats.items;
                ++stats.damaged;
                failures = 0;
                const DamagedItem d = gather(h, k);
                std::copy(d.key.begin(), d.key.end(), key);
                rcval = d.rcval;
                found(d);
            } else {
                // A step that fails twice in a row ends the key number; once,
                // the walk goes on past the last item it stood on.
                ++stats.failed_steps;
                stats.last_failure = r;
                if (++failures >= 2) break;
                get_cur_key(h, static_cast<int16_t>(k), key);
                rcval = cur_rcval(h, static_cast<int16_t>(k));
            }
            r = find_after(h, k, key, rcval, buffer.data());
        }
    }
    return stats;
}

int16_t check_pieces(const char* name, const char* sidename,
                     const std::function<void(const DamagedItem&)>& found,
                     const std::function<void(int keynum)>& progress, WalkStats* stats) {
    NOL_API_GUARD;  // the tool calls this directly, for its statistics
    IDXFILE examined{};
    int16_t rc = open_sequence(&examined, name, 'E', 1);
    if (rc != 0) return rc;
    const KeyList list = key_list_of(examined.keytype);
    // The side file is low byte first whatever the examined file's order:
    // its marker's first byte 1 gives order 1, anything else the machine's.
    const int16_t order = examined.byteorder[0] == 1 ? 1 : 3;
    IDXFILE side{};
    rc = create_unjournaled(&side, sidename, 'E', order, list.entries);
    if (rc != 0) {
        close_or_drop(&examined);
        return rc;
    }
    *stats = walk_items(
        &examined,
        [&](const DamagedItem& d) {
            static const uint8_t kNoKey[8] = {};
            key_dup_add(&side, d.keynum, d.key.empty() ? kNoKey : d.key.data(), d.rcval,
                    d.data.data(), static_cast<int16_t>(d.data.size()));
            if (found) found(d);
        },
        progress);
    int16_t result = stats->damaged != 0 || stats->failed_steps != 0 ? int16_t{KR_DAMAGEDKEY} : int16_t{0};
    rc = close_or_drop(&examined);
    if (result == 0) result = rc;
    rc = close_or_drop(&side);
    if (result == 0) result = rc;
    return result;
}

}  // namespace nol

extern "C" {

int16_t CCHECK(const char* name, const char* sidename) {
    NOL_API_GUARD;
    nol::WalkStats stats;
    return nol::check_pieces(name, sidename, {}, {}, &stats);
}

}  // extern "C"
