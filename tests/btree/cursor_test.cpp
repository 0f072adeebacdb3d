// Cursor records: creation on first use, the defaults without a record,
// the saved key, and the corrections after inserts, removals and splits.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/cursor.h"
#include "key_values.h"
#include "platform/seam.h"

namespace {

using namespace btree_test;
using nol::os::seam::Op;

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        nol::os::seam::reset();
        h = new_handle();
        h->nodecount = 100;
        h->keytype[1] = KT_STRING;
        h->keytype[2] = KT_COUNTED;
        h->keytype[3] = KT_LONG;
        INITCURS(h.get());
    }
    void TearDown() override {
        ENDCURS(h.get());
        nol::os::seam::reset();
    }
    // Places the cursor of keynum at (node, idx), resting on an entry of
    // key number indx.
    void place(int keynum, int32_t node, int idx, int indx) {
        FPUTNDENUM(h.get(), keynum, node);
        FPUTKEYNUM(h.get(), keynum, idx);
        FPUTINDX(h.get(), keynum, indx);
    }
    std::pair<int32_t, int> at(int keynum) {
        return {FGETNDENUM(h.get(), keynum), FGETKEYNUM(h.get(), keynum)};
    }
    Bytes key_of(int keynum) {
        Bytes out(256, 0xAA);
        GETCURKEY(h.get(), keynum, out.data());
        return out;
    }

    std::unique_ptr<IDXFILE> h;
};

struct Getter {
    const char* name;
    std::function<int32_t(IDXFILE*, int16_t)> get;
    int32_t empty;  // initial value of a new record, and the default without one
};

const Getter kGetters[] = {
    {"rcval", FGETRCVAL, 0},   {"dbyte", FGETDBYTE, 0},         {"keyidx", FGETKEYNUM, 0},
    {"ndenum", FGETNDENUM, -1}, {"indx", FGETINDX, -1},         {"delflag", FGETDELFLAG, 0},
    {"updkeyinfo", FGETUPDKEYINFO, 1}, {"curseg", GETCURSEG, 0},
};

TEST_F(CursorTest, FirstUseCreatesARecordWithInitialValues) {
    for (const Getter& g : kGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.get(h.get(), 3), g.empty);
    }
    KRCURSOR* rec = h->cursor[3];
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(XLOCKCURADR(h.get(), 3), rec) << "the record stays where it was made";
    Bytes empty_long(256, 0xAA);
    std::memset(empty_long.data(), 0, 4);
    EXPECT_EQ(key_of(3), empty_long) << "the empty long is four zero bytes";
    EXPECT_EQ(h->cursor[4], nullptr) << "other key numbers get nothing";
}

// Without memory each access falls back to its default, nothing is stored,
// and the shortage is parked for the enclosing bracket.
TEST_F(CursorTest, AllocationFailureGivesDefaultsAndParksOutOfMemory) {
    for (const Getter& g : kGetters) {
        SCOPED_TRACE(g.name);
        h->pendstatus = 0;
        nol::os::seam::fail_nth(Op::Alloc, 1);
        EXPECT_EQ(g.get(h.get(), 5), g.empty);
        EXPECT_EQ(h->pendstatus, KR_NOMEMORY);
        EXPECT_EQ(h->cursor[5], nullptr);
    }
    h->pendstatus = 0;
    nol::os::seam::fail_nth(Op::Alloc, 1);
    FPUTRCVAL(h.get(), 5, 77);
    EXPECT_EQ(h->pendstatus, KR_NOMEMORY);
    EXPECT_EQ(h->cursor[5], nullptr);

    nol::os::seam::fail_nth(Op::Alloc, 1);
    EXPECT_EQ(key_of(1)[0], 0) << "no record: the empty value";

    EXPECT_EQ(FGETRCVAL(h.get(), 5), 0) << "memory is back: a fresh record, 77 never stored";
    EXPECT_NE(h->cursor[5], nullptr);
}

// Key number 0 and numbers beyond the table have no record: defaults, no
// stores, no allocation, and no write into the handle.
TEST_F(CursorTest, KeyNumbersOutsideOneTo31HaveNoRecord) {
    h->cursor[0] = nullptr;
    std::vector<uint8_t> before(sizeof(IDXFILE));
    std::memcpy(before.data(), h.get(), sizeof(IDXFILE));
    for (int16_t k : {0, 32, -1, 300}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(XLOCKCURADR(h.get(), k), nullptr);
        FPUTRCVAL(h.get(), k, 5);
        FPUTNDENUM(h.get(), k, 5);
        PUTCURKEY(h.get(), k, S("x").data());
        for (const Getter& g : kGetters) EXPECT_EQ(g.get(h.get(), k), g.empty) << g.name;
        EXPECT_EQ(key_of(k)[0], 0);
    }
    EXPECT_EQ(std::memcmp(before.data(), h.get(), sizeof(IDXFILE)), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Alloc), 0);
}

TEST_F(CursorTest, SavedKeyFitsIn244Bytes) {
    struct Case {
        const char* name;
        int keynum;
        Bytes key;
        bool whole;
    };
    const Case cases[] = {
        {"string of 244 bytes", 1, S(std::string(243, 'a')), true},
        {"string of 245 bytes", 1, S(std::string(244, 'a')), false},
        {"counted of 244 bytes", 2, C(std::string(243, 'b')), true},
        {"counted of 245 bytes", 2, C(std::string(244, 'b')), false},
        {"long", 3, I32(-123456), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(XLOCKCURADR(h.get(), c.keynum)->curkey, 0x11, sizeof(KRCURSOR::curkey));  // an old key
        PUTCURKEY(h.get(), c.keynum, c.key.data());
        Bytes got = key_of(c.keynum);
        if (c.whole) {
            EXPECT_EQ(Bytes(got.begin(), got.begin() + c.key.size()), c.key);
            EXPECT_EQ(got[c.key.size()], 0xAA) << "nothing copied past the key";
        } else {
            EXPECT_EQ(got[0], 0);
        }
    }
    PUTCURKEY(h.get(), 1, S("abc").data());
    PUTCURKEY(h.get(), 1, nullptr);
    EXPECT_EQ(key_of(1)[0], 0) << "a null key saves the empty value";
}

// A saved key is read back under the key number's present type; one that
// no longer ends inside the record comes back empty, not with the bytes
// that follow it.
TEST_F(CursorTest, SavedKeyThatNoLongerFitsItsTypeReadsEmpty) {
    PUTCURKEY(h.get(), 2, C(std::string(243, 'z')).data());  // no zero byte anywhere
    h->keytype[2] = KT_STRING;
    EXPECT_EQ(key_of(2)[0], 0);
}

TEST_F(CursorTest, SetCurKeyRecordsTheEntryAndLeavesThePosition) {
    h = new_handle(kHigh);
    h->nodecount = 100;
    h->keytype[1] = KT_STRING;
    INITCURS(h.get());
    h->reqkeynum = 1;
    place(1, 9, 4, 1);

    uint8_t entry[256] = {};
    BLDLKEY(h.get(), entry, 1, S("key").data(), 0x01020304, 0x85, "dd", 2, h->byteorder);
    SETCURKEY(h.get(), entry);
    Bytes got = key_of(1);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), S("key"));
    EXPECT_EQ(FGETRCVAL(h.get(), 1), 0x01020304) << "rcval in the machine's order";
    EXPECT_EQ(FGETDBYTE(h.get(), 1), static_cast<int8_t>(0x85));
    EXPECT_EQ(at(1), std::make_pair(int32_t{9}, 4));
    EXPECT_EQ(FGETINDX(h.get(), 1), 1);

    // A key that would run past its entry is damage: saved empty.
    uint8_t damaged[256] = {};
    BLDLKEY(h.get(), damaged, 1, S("abcdefgh").data(), 7, 1, nullptr, 0, h->byteorder);
    damaged[0] = 9;  // the entry now ends inside the key
    std::memset(damaged + 16, 'x', 200);
    SETCURKEY(h.get(), damaged);
    EXPECT_EQ(key_of(1)[0], 0);
    EXPECT_EQ(FGETRCVAL(h.get(), 1), 7);

    uint8_t end_position[8] = {};
    const uint8_t* absent[] = {nullptr, end_position};
    for (const uint8_t* none : absent) {
        SETCURKEY(h.get(), entry);
        SETCURKEY(h.get(), none);
        EXPECT_EQ(key_of(1)[0], 0);
        EXPECT_EQ(FGETRCVAL(h.get(), 1), 0);
        EXPECT_EQ(FGETDBYTE(h.get(), 1), 0);
        EXPECT_EQ(at(1), std::make_pair(int32_t{9}, 4));
    }
}

// The saved key is measured inside its entry, under reqkeynum's type, and
// must fit curkey's 244 bytes; anything else saves a zero-filled key.
TEST_F(CursorTest, SetCurKeySavesOnlyKeysThatEndInsideTheEntryAndFit) {
    h->keytype[4] = KT_SHORT;
    struct Case {
        const char* name;
        int keynum;
        Bytes key;      // the key bytes the entry holds
        int data;       // data bytes after them inside the entry
        Bytes after;    // bytes just past the entry
        bool saved;
    };
    const Case cases[] = {
        {"string with data", 1, S("abc"), 2, {}, true},
        {"string ending at the entry's end", 1, S("abc"), 0, {}, true},
        {"string whose NUL lies past the entry", 1, Bytes{'a', 'b', 'c'}, 0, {0}, false},
        {"string of 244 bytes", 1, S(std::string(243, 's')), 1, {}, true},
        {"string of 245 bytes", 1, S(std::string(244, 's')), 1, {}, false},
        {"counted", 2, C("xyz"), 3, {}, true},
        {"count past the entry", 2, Bytes{5, 'x', 'y'}, 0, {'z', 'w', 'v'}, false},
        {"counted of 244 bytes", 2, C(std::string(243, 'c')), 0, {}, true},
        {"counted of 245 bytes", 2, C(std::string(244, 'c')), 0, {}, false},
        {"long", 3, I32(-9), 1, {}, true},
        {"long cut short", 3, Bytes{1, 2, 3}, 0, {4}, false},
        {"short", 4, I16(300), 0, {}, true},
        {"short cut short", 4, Bytes{1}, 0, {2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->reqkeynum = static_cast<int16_t>(c.keynum);
        Bytes entry(7, 0);
        entry.reserve(600);  // GCC 12 misreads the growing insert at -O2 (-Warray-bounds)
        entry.insert(entry.end(), c.key.begin(), c.key.end());
        entry.insert(entry.end(), static_cast<size_t>(c.data), 'd');
        entry[0] = static_cast<uint8_t>(entry.size() - 1);
        entry[1] = static_cast<uint8_t>(c.keynum);
        entry.insert(entry.end(), c.after.begin(), c.after.end());
        entry.resize(600, 0);

        KRCURSOR* rec = XLOCKCURADR(h.get(), c.keynum);
        ASSERT_NE(rec, nullptr);
        std::memset(rec->curkey, 0xAA, sizeof rec->curkey);
        SETCURKEY(h.get(), entry.data());
        const Bytes got(rec->curkey, rec->curkey + sizeof rec->curkey);
        if (c.saved)
            EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.key.size())), c.key);
        else
            EXPECT_EQ(got, Bytes(sizeof rec->curkey, 0));
    }
}

TEST_F(CursorTest, FieldsKeepTheirWidthsAndNodeNumbersStayInTheFile) {
    FPUTDBYTE(h.get(), 1, 200);
    EXPECT_EQ(FGETDBYTE(h.get(), 1), -56) << "read back sign-extended";
    FPUTCURSEG(h.get(), 1, -70000);
    EXPECT_EQ(GETCURSEG(h.get(), 1), -70000);

    struct Case {
        int32_t stored;
        int32_t read;
    };
    for (const Case& c : {Case{0, 0}, Case{100, 100}, Case{101, -1}, Case{-5, -1}}) {
        SCOPED_TRACE(c.stored);
        FPUTNDENUM(h.get(), 1, c.stored);
        EXPECT_EQ(FGETNDENUM(h.get(), 1), c.read);
        EXPECT_EQ(h->cursor[1]->ndenum, c.read) << "stored as read";
    }
    FPUTNDENUM(h.get(), 1, 60);
    h->nodecount = 50;  // the file shrank under the position
    EXPECT_EQ(FGETNDENUM(h.get(), 1), -1);
}

// An entry of key number 4 is inserted at index 3 of leaf 7.
TEST_F(CursorTest, InsertMovesFollowingPositionsOfTheLeaf) {
    h->reqkeynum = 4;
    place(4, 7, 3, 4);   // the new entry itself
    place(6, 7, 5, 6);   // an entry behind it
    place(8, 7, 3, 8);   // the entry that was at the insertion point
    place(9, 8, 5, 9);   // another leaf
    place(2, 7, 3, 4);   // past the end of key number 2
    ASSERT_EQ(KRADJUST(h.get(), 1), 0);

    EXPECT_EQ(at(4), std::make_pair(int32_t{7}, 3));
    EXPECT_EQ(at(6), std::make_pair(int32_t{7}, 6));
    EXPECT_EQ(at(8), std::make_pair(int32_t{7}, 4));
    EXPECT_EQ(at(9), std::make_pair(int32_t{8}, 5));
    EXPECT_EQ(at(2), std::make_pair(int32_t{7}, 3));
    EXPECT_EQ(h->cursor[5], nullptr) << "no record is made by the adjustment";
    EXPECT_EQ(FGETDELFLAG(h.get(), 4), 0);
}

TEST_F(CursorTest, RemovalLeavesPositionsOnTheEntryBefore) {
    h->reqkeynum = 4;
    place(4, 7, 0, 4);   // the removed entry, the leaf's first
    place(6, 7, 4, 6);
    place(8, 7, -1, 8);  // already before the first entry
    place(9, 8, 4, 9);
    place(2, 7, 2, 4);
    ASSERT_EQ(KRADJUST(h.get(), 0), 0);

    EXPECT_EQ(at(4), std::make_pair(int32_t{7}, -1));
    EXPECT_EQ(FGETDELFLAG(h.get(), 4), 1);
    EXPECT_EQ(at(6), std::make_pair(int32_t{7}, 3));
    EXPECT_EQ(at(8), std::make_pair(int32_t{7}, -1));
    EXPECT_EQ(at(9), std::make_pair(int32_t{8}, 4));
    EXPECT_EQ(at(2), std::make_pair(int32_t{7}, 2));
    EXPECT_EQ(FGETDELFLAG(h.get(), 6), 0);

    // Removing in the middle leaves earlier positions alone.
    place(4, 7, 3, 4);
    place(6, 7, 2, 6);
    place(8, 7, 5, 8);
    KRADJUST(h.get(), 2);
    EXPECT_EQ(at(4), std::make_pair(int32_t{7}, 2));
    EXPECT_EQ(at(6), std::make_pair(int32_t{7}, 2));
    EXPECT_EQ(at(8), std::make_pair(int32_t{7}, 4));
}

TEST_F(CursorTest, SplitMovesPositionsPastTheKeptEntries) {
    place(1, 7, 45, 1);
    place(2, 7, 39, 2);
    place(3, 7, 40, 3);
    place(4, 9, 45, 4);
    ASSERT_EQ(SPLITADJ(h.get(), 7, 12, 40), 0);
    EXPECT_EQ(at(1), std::make_pair(int32_t{12}, 5));
    EXPECT_EQ(at(2), std::make_pair(int32_t{7}, 39));
    EXPECT_EQ(at(3), std::make_pair(int32_t{12}, 0));
    EXPECT_EQ(at(4), std::make_pair(int32_t{9}, 45));
}

// A lone cursor of any other key number in the leaf is found, whatever
// slots around it are empty, and one of a lower key number than the
// request is left alone by an insert or a removal (its entries come
// before). The requests sit at either end of a group of eight slots.
TEST_F(CursorTest, AdjustmentsReachEveryKeyNumber) {
    for (int req : {1, 4, 7, 8, 30, 31}) {
        for (int k = 1; k <= 31; ++k) {
            if (k == req) continue;
            SCOPED_TRACE(testing::Message() << "request " << req << ", other " << k);
            ASSERT_EQ(ENDCURS(h.get()), 0);
            h->reqkeynum = static_cast<int16_t>(req);
            place(req, 7, 3, req);
            place(k, 7, 5, k);
            const int moved = k > req ? 1 : 0;
            ASSERT_EQ(KRADJUST(h.get(), 1), 0);
            EXPECT_EQ(at(k), std::make_pair(int32_t{7}, 5 + moved)) << "insert";
            EXPECT_EQ(at(req), std::make_pair(int32_t{7}, 3));
            ASSERT_EQ(KRADJUST(h.get(), 0), 0);
            EXPECT_EQ(at(k), std::make_pair(int32_t{7}, 5)) << "removal";
            EXPECT_EQ(at(req), std::make_pair(int32_t{7}, 2));
            ASSERT_EQ(SPLITADJ(h.get(), 7, 12, 4), 0);
            EXPECT_EQ(at(k), std::make_pair(int32_t{12}, 1)) << "split";
        }
    }
}

TEST_F(CursorTest, EndCursFreesAndInitCursClears) {
    for (int k : {1, 17, 31}) ASSERT_NE(XLOCKCURADR(h.get(), k), nullptr);
    EXPECT_EQ(ENDCURS(h.get()), 0);
    for (int k = 1; k <= 31; ++k) EXPECT_EQ(h->cursor[k], nullptr) << k;
    EXPECT_EQ(ENDCURS(h.get()), 0) << "nothing left to free";

    std::memset(h->cursor, 0x5A, sizeof h->cursor);  // a handle's undefined contents
    std::memset(h->lockflag, 'L', sizeof h->lockflag);
    EXPECT_EQ(INITCURS(h.get()), 0);
    for (int k = 1; k <= 31; ++k) {
        EXPECT_EQ(h->cursor[k], nullptr) << k;
        EXPECT_EQ(h->lockflag[k], 'U') << k;
    }
    h->cursor[0] = nullptr;
}

}  // namespace
