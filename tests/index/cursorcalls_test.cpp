// The cursor calls: walking a key number both ways across leaves, pieces
// and neighbouring key numbers; delete and change at the cursor; the
// record-lock rule of shared mode; positions that another program's
// changes moved; and threads sharing the library.
#include <noldb3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "index_fixture.h"
#include "platform/child.h"

namespace {

using namespace index_test;
using nol::test::Child;

// The defaulted comparison covers key, record value and data together, so comparing two vectors of
// items checks order, content and count in one expectation.
struct Item {
    std::string key;
    int32_t rcval;
    Bytes data;
    bool operator==(const Item&) const = default;
};

// Prints the data's size instead of its bytes, which keeps a failed comparison of long walks
// readable.
std::ostream& operator<<(std::ostream& os, const Item& it) {
    return os << it.key << "/" << it.rcval << " (" << it.data.size() << " bytes)";
}

// Zero padding makes byte order agree with numeric order up to 999: "k005" sorts before "k010",
// where "k5" would sort after "k10". The expected lists are built in counting order and rely on
// this.
std::string numbered(const char* prefix, int n) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%03d", prefix, n);
    return key;
}

class CursorCalls : public IndexFile {
protected:
    // n items of key number 1: three-piece data at both ends and every 17th,
    // and every 10th key stored under three record values.
    std::vector<Item> make_items(int n) {
        // The vector comes out in the order a forward walk must return: keys ascend with i, and
        // copies of one key ascend by record value. For i = 5 that is k005 under -1, 0 and 1, each
        // with 15 bytes, seeded 15, 16 and 17. The seed i * 3 + c differs for each item, so a
        // mix-up between neighbours shows in the data. With n = 150 there are 180 items.
        std::vector<Item> items;
        for (int i = 0; i < n; ++i) {
            const int len = (i == 0 || i == n - 1 || i % 17 == 0) ? 600 : 10 + i % 30;
            const int copies = i % 10 == 5 ? 3 : 1;
            for (int c = 0; c < copies; ++c)
                items.push_back({numbered("k", i), c - 1, data_of(i * 3 + c, len)});
        }
        return items;
    }
    // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs
    // on.
    void store(IDXFILE* h, int16_t k, const std::vector<Item>& items) {
        for (const Item& it : items) ASSERT_EQ(add(h, k, it.key, it.rcval, it.data), 0) << it;
    }
    // Builds the item from what the last call left in the handle, so it has to run before the next
    // call on that handle.
    Item current(const IDXFILE& h) const { return {key_of(h), h.reqrcval, got(h)}; }

    // Collects items from one end to the other, in visiting order, so a backward walk returns them
    // reversed. It leaves the cursor past the end, or before the start, and callers go on from
    // there.
    std::vector<Item> walk(IDXFILE* h, int16_t k, bool forward) {
        std::vector<Item> seen;
        const int16_t size = sizeof buf_;
        int16_t rc = forward ? CFIRST(h, k, buf_, size) : CLAST(h, k, buf_, size);
        // The cap ends a walk that goes round in circles; rc is then still 0 and the check below
        // fails instead of the test hanging.
        while (rc == 0 && seen.size() < 10000) {
            seen.push_back(current(*h));
            rc = forward ? CNEXT(h, k, buf_, size) : CPREV(h, k, buf_, size);
        }
        EXPECT_EQ(rc, KR_NOTFOUND);
        return seen;
    }
    int16_t next(int16_t k = kStr) { return CNEXT(&h_, k, buf_, sizeof buf_); }
    int16_t prev(int16_t k = kStr) { return CPREV(&h_, k, buf_, sizeof buf_); }
    int16_t getcur(int16_t k = kStr) { return CGETCUR(&h_, k, buf_, sizeof buf_); }
};

// The parameter is the open mode given to reopen(), so exclusive and shared mode must pass the
// same expectations.
class CursorCallsByMode : public CursorCalls, public testing::WithParamInterface<char> {};

// Key number 1 lies between nothing and key number 2, key number 2 between
// key numbers 1 and 3.
TEST_P(CursorCallsByMode, WalksEveryItemOnceEachWay) {
    const std::vector<Item> items = make_items(150);
    store(&h_, kStr, items);
    std::vector<int32_t> longs;
    for (int32_t v = -4; v <= 4; ++v) {
        // The record value is ten times the key, from -40 to 40, so the walk further down can tell
        // the keys apart by reqrcval alone. Negative keys must come before positive ones.
        ASSERT_EQ(CDUPADD(&h_, kLong, &v, v * 10, "L", 1), 0);
        longs.push_back(v * 10);
    }
    store(&h_, kStr2, {{"a", 1, {1}}, {"b", 1, {2}}});
    reopen(GetParam());

    EXPECT_EQ(walk(&h_, kStr, true), items);
    // Continues from where the walk stopped. Entries of key number 2 follow directly, so a step
    // that ignored the key number would return "a" here.
    EXPECT_EQ(next(), KR_NOTFOUND) << "stays past the end";
    EXPECT_EQ(getcur(), KR_NOTFOUND);
    std::vector<Item> back = walk(&h_, kStr, false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, items);
    EXPECT_EQ(prev(), KR_NOTFOUND) << "stays before the start";
    ASSERT_EQ(next(), 0) << "from before the start to the first entry";
    EXPECT_EQ(current(h_), items.front());

    ASSERT_EQ(CLAST(&h_, kStr, buf_, sizeof buf_), 0);
    EXPECT_EQ(current(h_), items.back());
    EXPECT_EQ(next(), KR_NOTFOUND);
    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    EXPECT_EQ(h_.status, 0);
    // The step before the first entry fails and must also clear the data length that the
    // successful CFIRST had set.
    EXPECT_EQ(prev(), KR_NOTFOUND);
    EXPECT_EQ(h_.reqdatalen, 0);

    for (bool forward : {true, false}) {
        std::vector<int32_t> seen;
        int16_t rc = forward ? CFIRST(&h_, kLong, buf_, 10) : CLAST(&h_, kLong, buf_, 10);
        for (; rc == 0; rc = forward ? next(kLong) : prev(kLong)) seen.push_back(h_.reqrcval);
        if (!forward) std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, longs) << (forward ? "forward" : "back");
    }
    for (auto move : {CFIRST, CLAST}) EXPECT_EQ(move(&h_, 4, buf_, 10), KR_NOTFOUND) << "empty";

    reopen(GetParam());
    // Neither failing call may give the fresh cursor a position, or the next() after them would
    // not return the first entry.
    EXPECT_EQ(prev(), KR_NOTFOUND) << "never positioned";
    EXPECT_EQ(getcur(), KR_NOTFOUND);
    ASSERT_EQ(next(), 0) << "a fresh cursor starts at the first entry";
    EXPECT_EQ(current(h_), items.front());
    // The read nesting has to be back at zero after the mix of successful and failed calls above.
    EXPECT_EQ(h_.readnest, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CursorCallsByMode, testing::Values('E', 'S'));

TEST_F(CursorCalls, BadArgumentsAreRefused) {
    store(&h_, kStr, {{"a", 1, {1}}});
    ASSERT_EQ(CFIRST(&h_, kStr, buf_, 10), 0);
    // Ten bytes from this address would run beyond the top of the address space, as just five
    // remain. The calls must refuse it from the arithmetic, before they touch the buffer.
    void* wraps = reinterpret_cast<void*>(UINTPTR_MAX - 4);
    for (auto move : {CFIRST, CLAST, CNEXT, CPREV, CGETCUR}) {
        EXPECT_EQ(move(&h_, 31, buf_, 10), KR_BADARG);
        EXPECT_EQ(move(&h_, 0, buf_, 10), KR_BADARG);
        EXPECT_EQ(move(&h_, kStr, buf_, -1), KR_BADARG);
        EXPECT_EQ(move(&h_, kStr, wraps, 10), KR_BADARG);
        EXPECT_EQ(h_.status, KR_BADARG);
        // Without a handle there is nowhere to store a status, and the answer is KR_NOTOPEN, not
        // KR_BADARG.
        EXPECT_EQ(move(nullptr, kStr, buf_, 10), KR_NOTOPEN);
    }
    EXPECT_EQ(CDELCUR(&h_, 31), KR_BADARG);
    EXPECT_EQ(CCHGCUR(&h_, 0, "x", 1), KR_BADARG);
    EXPECT_EQ(CCHGCUR(&h_, kStr, "x", -1), KR_BADARG);
    EXPECT_EQ(getcur(), 0) << "the position survived";
    ASSERT_EQ(MCLOSE(&h_), 0);
    // A braced list evaluates its elements from left to right, so the four calls have run before
    // the loop body checks the first result.
    for (int16_t rc : {CFIRST(&h_, kStr, buf_, 10), CNEXT(&h_, kStr, buf_, 10), CDELCUR(&h_, kStr),
                       CCHGCUR(&h_, kStr, "x", 1)})
        EXPECT_EQ(rc, KR_NOTOPEN);
}

// The tuple holds the open mode first and dbmode second, which gives four combinations.
class DeleteAtCursor : public CursorCalls,
                       public testing::WithParamInterface<std::tuple<char, int16_t>> {};

// A run of deletes empties whole leaves (freed when the database layer
// opened the file, dbmode 1); single ones are spread over the rest.
TEST_P(DeleteAtCursor, TheWalkGoesOnAfterEachDelete) {
    const auto [mode, dbmode] = GetParam();
    const std::vector<Item> items = make_items(200);
    store(&h_, kStr, items);
    ASSERT_EQ(CDUPADD(&h_, kStr2, "after", 1, "x", 1), 0);
    reopen(mode);
    h_.dbmode = dbmode;
    // Lets the deletes go ahead in shared mode without a record lock for each item.
    h_.lockoptional = 1;
    // Takes positions in the item list, not key numbers. Positions 40 to 119 go as one block and
    // every third one goes elsewhere, so 134 of the 240 items are deleted.
    auto doomed = [](size_t i) { return (i >= 40 && i < 120) || i % 3 == 0; };

    std::vector<Item> kept;
    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    int deletes = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(current(h_), items[i]);
        if (!doomed(i)) {
            kept.push_back(items[i]);
        } else {
            // After the delete the cursor stands in the gap. The three calls that follow must fail
            // without moving it, because the next() at the end of the round still has to reach the
            // item after the deleted one.
            ASSERT_EQ(CDELCUR(&h_, kStr), 0);
            EXPECT_EQ(getcur(), KR_NOTFOUND);
            EXPECT_EQ(CDELCUR(&h_, kStr), KR_NOTFOUND) << "deleted already";
            EXPECT_EQ(CCHGCUR(&h_, kStr, "x", 1), KR_NOTFOUND);
            // Turns round inside the gap. The seventh delete is at position 18: prev() must return
            // item 17, and the next() below must then skip the gap and return item 19.
            if (++deletes % 7 == 0) {
                // Back to the entry before it, which is the last one kept.
                int16_t rc = prev();
                if (kept.empty()) {
                    EXPECT_EQ(rc, KR_NOTFOUND);
                } else {
                    ASSERT_EQ(rc, 0);
                    EXPECT_EQ(current(h_), kept.back());
                }
            }
        }
        int16_t rc = next();
        if (i + 1 == items.size()) {
            EXPECT_EQ(rc, KR_NOTFOUND);
        } else {
            ASSERT_EQ(rc, 0);
        }
    }
    EXPECT_EQ(walk(&h_, kStr, true), kept);
    nol::TreeReport r = nol::check_structure(&h_);
    EXPECT_TRUE(r.sound()) << nol::describe(r);
    // The single entry of the neighbouring key number must survive the removal of leaves beside
    // it.
    EXPECT_EQ(r.entries_per_keynum[kStr2], 1);
    // Checks both directions: dbmode 1 must leave freed nodes behind, and dbmode 0 must leave
    // none.
    EXPECT_EQ(r.free_nodes > 0, dbmode == 1);
}

INSTANTIATE_TEST_SUITE_P(ModesAndDbModes, DeleteAtCursor,
                         testing::Combine(testing::Values('E', 'S'),
                                          testing::Values(int16_t{0}, int16_t{1})));

TEST_F(CursorCalls, ChangeAtCursorReplacesTheData) {
    const std::vector<Item> items = make_items(60);
    store(&h_, kStr, items);
    const Bytes big = data_of(77, 700), small = data_of(78, 5);
    // Position 20 is k016 with record value -1, because k005 and k015 each take three places. Its
    // neighbours are k015 under 1 and k017, whose 600 bytes take three pieces, so the changed item
    // borders a long one.
    ASSERT_EQ(CFIND(&h_, kStr, items[20].key.c_str(), items[20].rcval, buf_, sizeof buf_), 0);
    // Grows the item from 26 to 700 bytes. The cursor must stay on it, which getcur() and the
    // steps to item 21 and back confirm.
    ASSERT_EQ(CCHGCUR(&h_, kStr, big.data(), 700), 0);
    ASSERT_EQ(getcur(), 0);
    EXPECT_EQ(current(h_), (Item{items[20].key, items[20].rcval, big}));
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(current(h_), items[21]);
    ASSERT_EQ(prev(), 0);
    EXPECT_EQ(got(h_), big);
    // Shrinks the same item to 5 bytes; leaving it and coming back shows that nothing of the
    // longer data remains.
    ASSERT_EQ(CCHGCUR(&h_, kStr, small.data(), 5), 0);
    ASSERT_EQ(prev(), 0);
    EXPECT_EQ(current(h_), items[19]);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(current(h_), (Item{items[20].key, items[20].rcval, small}));
    // A change that added a second entry instead of replacing the first would raise this count.
    EXPECT_EQ(item_count(&h_), static_cast<int64_t>(items.size()));

    ASSERT_EQ(CLAST(&h_, kStr, buf_, sizeof buf_), 0);
    ASSERT_EQ(next(), KR_NOTFOUND);
    EXPECT_EQ(CCHGCUR(&h_, kStr, "x", 1), KR_NOTFOUND) << "no current entry";
    EXPECT_EQ(CDELCUR(&h_, kStr), KR_NOTFOUND);

    reopen('E', 1);
    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    // A marker value: a refusal for a read-only file must leave the status alone, unlike KR_BADARG
    // and KR_NORECLOCK, which the tests see stored there.
    h_.status = 1234;
    EXPECT_EQ(CCHGCUR(&h_, kStr, "x", 1), KR_READONLY);
    EXPECT_EQ(CDELCUR(&h_, kStr), KR_READONLY);
    EXPECT_EQ(h_.status, 1234);
}

TEST_F(CursorCalls, SharedChangesAtTheCursorNeedTheRecordLock) {
    store(&h_, kStr, {{"a", 1, {1}}, {"b", 1, {2}}, {"c", 1, {3}}, {"d", 1, {4}}});
    store(&h_, KR_FREERECKEY, {{"r", 1, {}}, {"s", 1, {}}});
    reopen('S');
    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    EXPECT_EQ(CDELCUR(&h_, kStr), KR_NORECLOCK);
    EXPECT_EQ(h_.status, KR_NORECLOCK);
    EXPECT_EQ(CCHGCUR(&h_, kStr, "A", 1), KR_NORECLOCK);

    ASSERT_EQ(MSETLOCK(&h_, kStr), 0);
    // A held record lock is itself an entry under KR_LOCKKEY, so counting those entries shows
    // whether the lock exists in the file and not just in the handle's flag.
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 1);
    ASSERT_EQ(CCHGCUR(&h_, kStr, "AA", 2), 0);
    EXPECT_EQ(h_.lockflag[kStr], 'L') << "a change keeps the lock";
    ASSERT_EQ(getcur(), 0);
    EXPECT_EQ(current(h_), (Item{"a", 1, {'A', 'A'}}));
    ASSERT_EQ(CDELCUR(&h_, kStr), 0);
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 0) << "the delete gave the lock up";

    ASSERT_EQ(next(), 0);
    EXPECT_EQ(key_of(h_), "b");
    ASSERT_EQ(MSETLOCK(&h_, kStr), 0);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(key_of(h_), "c");
    EXPECT_EQ(h_.lockflag[kStr], 'U') << "a move drops the lock";
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 0);
    // The lock was taken on "b" and does not carry over to "c", the current entry now.
    EXPECT_EQ(CDELCUR(&h_, kStr), KR_NORECLOCK);

    // With the option on, "c" is deleted and "d" changed without a lock; the final walk shows
    // both. It is switched off again so that the record-number checks below run under the strict
    // rule.
    h_.lockoptional = 1;
    EXPECT_EQ(CDELCUR(&h_, kStr), 0);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(CCHGCUR(&h_, kStr, "D", 1), 0);
    h_.lockoptional = 0;

    // The record-number list is the library's own: deletes need no lock,
    // changes do.
    ASSERT_EQ(CFIRST(&h_, KR_FREERECKEY, nullptr, 0), 0);
    EXPECT_EQ(CDELCUR(&h_, KR_FREERECKEY), 0);
    ASSERT_EQ(CFIRST(&h_, KR_FREERECKEY, nullptr, 0), 0);
    EXPECT_EQ(CCHGCUR(&h_, KR_FREERECKEY, "x", 1), KR_NORECLOCK);

    EXPECT_EQ(walk(&h_, kStr, true), (std::vector<Item>{{"b", 1, {2}}, {"d", 1, {'D'}}}));
}

// Each step of the other program changes the file; every call of this one
// must find its place again by value.
TEST_F(CursorCalls, SharedPositionsFollowAnotherProgramsChanges) {
    for (const char* k : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(add(k, 1, data_of(k[0], 12)), 0);
    // Key 5 has the largest record value and key 6 starts with the smallest, which sets up the
    // step across the extreme values at the end of the test.
    for (auto [v, rc] : {std::pair{5, INT32_MAX}, {6, INT32_MIN}, {6, 0}})
        ASSERT_EQ(CDUPADD(&h_, kLong, &v, rc, "L", 1), 0);
    reopen('S');

    Child other([&](Child& me) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) ::_exit(2);
        // Serves one command at a time until a zero arrives. Exit status 2 means the open failed
        // and 3 that the close failed; finish() at the end expects 0.
        for (int cmd; (cmd = me.hear()) > 0;) {
            std::string key(1, static_cast<char>(cmd));
            bool ok = cmd < 'a' ? CUNQADD(&h, kStr, (key + key).c_str(), 1, "new", 3) == 0
                                : CDELETE(&h, kStr, key.c_str(), 1) == 0;
            me.say(ok);
        }
        ::_exit(MCLOSE(&h) == 0 ? 0 : 3);
    });
    // A lower-case letter deletes that key, an upper-case one adds it twice
    // over ('C' adds "CC", which sorts before every lower-case key).
    auto tell = [&](char key) {
        // Waiting for the answer guarantees that the other program's change is complete before
        // this one makes its next call.
        other.say(key);
        return other.hear() == 1;
    };

    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(key_of(h_), "b");
    ASSERT_TRUE(tell('b'));
    // An entry removed by the other program gives KR_NOCURRENT while a later entry of the key
    // number exists. When "e", the last one, goes further down, the answer is KR_NOTFOUND.
    EXPECT_EQ(getcur(), KR_NOCURRENT);
    EXPECT_EQ(h_.reqdatalen, 0);
    EXPECT_EQ(key_of(h_), "") << "no current entry";
    EXPECT_EQ(getcur(), KR_NOCURRENT) << "still gone";
    ASSERT_EQ(next(), 0) << "the entry that followed the deleted one";
    EXPECT_EQ(current(h_), (Item{"c", 1, data_of('c', 12)}));

    ASSERT_EQ(next(), 0);
    ASSERT_EQ(key_of(h_), "d");
    ASSERT_TRUE(tell('d'));
    // Steps back from the place "d" had, though the entry itself is gone.
    ASSERT_EQ(prev(), 0);
    EXPECT_EQ(key_of(h_), "c");

    ASSERT_EQ(CLAST(&h_, kStr, buf_, sizeof buf_), 0);
    ASSERT_EQ(key_of(h_), "e");
    ASSERT_TRUE(tell('e'));
    EXPECT_EQ(getcur(), KR_NOTFOUND) << "nothing of the key number follows";
    EXPECT_EQ(next(), KR_NOTFOUND);
    ASSERT_EQ(prev(), 0);
    EXPECT_EQ(key_of(h_), "c");
    EXPECT_EQ(next(), KR_NOTFOUND) << "c is the last";
    ASSERT_TRUE(tell('C'));
    EXPECT_EQ(next(), KR_NOTFOUND) << "past the end stays past the end";
    ASSERT_TRUE(tell('Y'));
    ASSERT_EQ(prev(), 0) << "past the end, found again by value";
    EXPECT_EQ(key_of(h_), "c");

    ASSERT_EQ(CFIRST(&h_, kStr, buf_, sizeof buf_), 0);
    ASSERT_EQ(key_of(h_), "CC");
    // "AA" did not exist when the cursor was put on "CC", yet prev() must find it.
    ASSERT_TRUE(tell('A'));
    EXPECT_EQ(prev(), 0);
    EXPECT_EQ(key_of(h_), "AA");
    EXPECT_EQ(prev(), KR_NOTFOUND);
    ASSERT_TRUE(tell('B'));
    ASSERT_EQ(next(), 0) << "from before the start to the first entry";
    EXPECT_EQ(key_of(h_), "AA");

    // Deleted here, or already gone when this program tries: either way the
    // walk goes on after it once the file changed again.
    h_.lockoptional = 1;
    ASSERT_EQ(CFIND(&h_, kStr, "YY", 1, buf_, sizeof buf_), 0);
    ASSERT_EQ(CDELCUR(&h_, kStr), 0);
    EXPECT_EQ(getcur(), KR_NOTFOUND);
    ASSERT_TRUE(tell('E'));
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(key_of(h_), "a");
    ASSERT_TRUE(tell('a'));
    // The other program deleted "a" first, so there is nothing to remove here, and the failed
    // delete must keep the place from which next() reaches "c".
    EXPECT_EQ(CDELCUR(&h_, kStr), KR_NOTFOUND);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(key_of(h_), "c");

    // Past the largest record value the refresh goes on at the next key,
    // from its smallest record value.
    const int32_t five = 5;
    ASSERT_EQ(CFIND(&h_, kLong, &five, INT32_MAX, buf_, sizeof buf_), 0);
    // "DD" goes in under another key number, but it still changes the file, so the position among
    // the long keys has to be found anew.
    ASSERT_TRUE(tell('D'));
    ASSERT_EQ(next(kLong), 0);
    EXPECT_EQ(h_.reqrcval, INT32_MIN);
    ASSERT_EQ(next(kLong), 0);
    EXPECT_EQ(h_.reqrcval, 0);
    EXPECT_EQ(next(kLong), KR_NOTFOUND);

    other.say(0);
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(walk(&h_, kStr, true).size(), 6u);  // AA BB CC DD EE c
}

// Entries of key number 30 belong to every program: a delete at a position
// that another program's add moved must still remove the entry found.
TEST_F(CursorCalls, SharedDeleteOfALockEntryFollowsItsValue) {
    reopen('S');
    IDXFILE other{};
    ASSERT_EQ(open(&other, 'S'), 0);
    // The two values differ in the last byte, so the other handle's entry goes in ahead of the one
    // the cursor stands on. A delete by place instead of value could remove the wrong one.
    const uint8_t mine[] = {2, 's', '2'}, theirs[] = {2, 's', '1'};
    ASSERT_EQ(MSETSEMA(&h_, mine, 1, h_.shrslot), 0);
    ASSERT_EQ(CFIRST(&h_, KR_LOCKKEY, nullptr, 0), 0);
    ASSERT_EQ(MSETSEMA(&other, theirs, 1, other.shrslot), 0);  // sorts before it
    ASSERT_EQ(CDELCUR(&h_, KR_LOCKKEY), 0);
    EXPECT_EQ(MTSTSEMA(&h_, mine, 1, h_.shrslot), KR_LOCKFREE);
    EXPECT_EQ(MTSTSEMA(&other, theirs, 1, other.shrslot), KR_LOCKMINE) << "the other's is kept";
    ASSERT_EQ(MCLOSE(&other), 0);
}

TEST_F(CursorCalls, EightThreadsOnSharedHandlesOfOneFile) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    constexpr int kThreads = 8, kEach = 60;
    std::mutex mu;
    std::vector<std::string> errors;
    // Threads report through this list instead of test assertions. It returns nothing, so "return
    // fail(...)" both records the message and ends the thread's body.
    auto fail = [&](int t, const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        errors.push_back("thread " + std::to_string(t) + ": " + what);
    };
    auto body = [&](int t) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) return fail(t, "open");
        const std::string prefix = "t" + std::to_string(t) + "-";
        auto key = [&](int n) { return numbered(prefix.c_str(), n); };
        // Seeds differ across threads and keys because n stays below 1000. Lengths run from 20
        // bytes to 433 at n = 59, which fits the 1024-byte buffer.
        auto first_data = [&](int n) { return data_of(t * 1000 + n, 20 + n * 7 % 500); };
        for (int n = 0; n < kEach; ++n) {
            Bytes d = first_data(n);
            const auto len = static_cast<int16_t>(d.size());
            if (CUNQADD(&h, kStr, key(n).c_str(), n, d.data(), len) != 0)
                return fail(t, "add " + key(n));
            // The record value differs, but uniqueness goes by the key alone, so the second add
            // must be refused.
            if (CUNQADD(&h, kStr, key(n).c_str(), n + 1, "x", 1) != KR_NOTFOUND)
                return fail(t, "second add " + key(n));
        }
        uint8_t buf[1024];
        int count = 0;
        int16_t rc = CFIND(&h, kStr, prefix.c_str(), INT32_MIN, buf, sizeof buf);
        // The bare prefix is not a stored key, so the find may return a positive status and still
        // stand on the first key after it; hence rc >= 0. The prefix test ends the walk at another
        // thread's keys.
        for (; rc >= 0 && key_of(h).rfind(prefix, 0) == 0; rc = CNEXT(&h, kStr, buf, sizeof buf)) {
            if (key_of(h) != key(count) || h.reqrcval != count ||
                Bytes(buf, buf + h.reqdatalen) != first_data(count))
                return fail(t, "walk at " + key(count));
            ++count;
        }
        if (count != kEach) return fail(t, "walked " + std::to_string(count));
        for (int n = 0; n < kEach; ++n) {
            if (n % 2 == 0) {
                // The order matters: the find sets the current entry, the lock applies to that
                // entry, and the shared-mode delete needs the lock. The chain stops at the first
                // step that fails.
                if (CFIND(&h, kStr, key(n).c_str(), n, nullptr, 0) != 0 ||
                    MSETLOCK(&h, kStr) != 0 || CDELCUR(&h, kStr) != 0)
                    return fail(t, "delete " + key(n));
            } else if (n % 3 == 0) {
                // Odd multiples of three get new data of 300 bytes, seeded by n alone. The
                // remaining odd keys keep their first data.
                Bytes d = data_of(n, 300);
                if (CSAVE(&h, kStr, key(n).c_str(), n, d.data(), 300) != 0)
                    return fail(t, "save " + key(n));
            }
        }
        count = 0;
        // From just past the thread's keys (the next thread's first, or the
        // end) back over them.
        CFIND(&h, kStr, (prefix + "~").c_str(), 0, nullptr, 0);
        auto mine = [&] { return key_of(h).rfind(prefix, 0) == 0; };
        // No buffer is needed, as only the keys are looked at. The 30 odd keys must be counted
        // while other threads delete and save around them.
        for (rc = CPREV(&h, kStr, nullptr, 0); rc == 0 && mine(); rc = CPREV(&h, kStr, nullptr, 0))
            ++count;
        if (count != kEach / 2) return fail(t, "walked back " + std::to_string(count));
        if (MCLOSE(&h) != 0) fail(t, "close");
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& th : threads) th.join();
    // Read without the mutex, which is fine once the threads are joined.
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);

    reopen('E');
    // Rebuilds the expected 240 items in key order; thread numbers have one digit, so thread order
    // is key order. For example t2-009 holds 300 bytes seeded 9, and t2-011 still has its first 97
    // bytes, seeded 2011.
    std::vector<Item> want;
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = "t" + std::to_string(t) + "-";
        for (int n = 1; n < kEach; n += 2) {
            Bytes d = n % 3 == 0 ? data_of(n, 300) : data_of(t * 1000 + n, 20 + n * 7 % 500);
            want.push_back({numbered(prefix.c_str(), n), n, d});
        }
    }
    EXPECT_EQ(walk(&h_, kStr, true), want);
    // Each delete must have given up the lock taken for it, so no lock entry remains.
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 0);
}

// A walk in shared mode reports a damaged item once and goes on past it,
// as in exclusive mode.
TEST_F(CursorCalls, SharedWalkGoesOnPastADamagedItem) {
    ASSERT_EQ(CUNQADD(&h_, kStr, "a", 1, "A", 1), 0);
    ASSERT_EQ(CUNQADD(&h_, kStr, "f", 1, "F", 1), 0);
    // "d" holds pieces 0 and 2 only.
    ASSERT_EQ(STRTWRIT(&h_), 0);
    // ADDKEY stores one piece per call from the handle's request fields, which makes an item with
    // a gap possible. The fields are filled in again for each piece.
    for (int16_t piece : {0, 2 | 128}) {
        h_.reqkeynum = kStr;
        h_.reqkey = const_cast<char*>("d");
        h_.reqrcval = 1;
        h_.reqdata = const_cast<char*>("dd");
        h_.reqdatalen = 2;
        h_.reqdbyte = piece;
        ASSERT_EQ(ADDKEY(&h_, KR_ADD_UNIQUE), 0);
    }
    ASSERT_EQ(ENDWRIT(&h_), 0);
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        reopen(mode);
        ASSERT_EQ(CFIND(&h_, kStr, "a", 1, buf_, sizeof buf_), 0);
        // The error must still move the cursor beyond "d". Otherwise the next call would meet the
        // same item again and not reach "f".
        EXPECT_EQ(CNEXT(&h_, kStr, buf_, sizeof buf_), KR_PIECEORDER);
        ASSERT_EQ(CNEXT(&h_, kStr, buf_, sizeof buf_), 0);
        EXPECT_STREQ(static_cast<const char*>(h_.reqkey), "f");
        EXPECT_EQ(CNEXT(&h_, kStr, buf_, sizeof buf_), KR_NOTFOUND);
    }
}

}  // namespace
