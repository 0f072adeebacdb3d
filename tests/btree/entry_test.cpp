// Node entries: building them, finding their parts, the entry order and
// making an entry current, in both byte orders.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "key_values.h"

namespace {

using namespace btree_test;

struct Target {
    int16_t keynum;
    Bytes key;
    int32_t rcval;
    int16_t dbyte;
};

class EntryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        order = GetParam() ? kHigh : kLow;
        h = new_handle(order);
        for (int k = 0; k < 32; ++k) h->keytype[k] = KT_STRING;
    }
    Bytes leaf(const Target& t, const Bytes& data = {}) {
        Bytes out(256, 0);
        BLDLKEY(h.get(), out.data(), t.keynum, t.key.data(), t.rcval, t.dbyte, data.data(),
                static_cast<int16_t>(data.size()), order);
        out.resize(out[0] + 1u);
        return out;
    }
    // A number as the file stores it.
    Bytes file_long(uint32_t v) const {
        Bytes b = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        if (GetParam()) std::reverse(b.begin(), b.end());
        return b;
    }
    const uint8_t* order = kLow;
    std::unique_ptr<IDXFILE> h;
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, EntryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HighFirst" : "LowFirst"; });

TEST_P(EntryTest, LeafAndInteriorLayout) {
    Bytes e = leaf({3, S("ab"), 0x01020304, 0x85}, {9, 8});
    Bytes want = {11, 3, 0x85};
    Bytes rc = file_long(0x01020304);
    want.insert(want.end(), rc.begin(), rc.end());
    want.insert(want.end(), {'a', 'b', 0, 9, 8});
    EXPECT_EQ(e, want);

    Bytes in(256, 0xEE);
    EXPECT_EQ(BLDIKEY(h.get(), e.data(), 0x0A0B0C0D, in.data(), order), 13);
    want.resize(10);
    want[0] = 13;
    Bytes child = file_long(0x0A0B0C0D);
    want.insert(want.end(), child.begin(), child.end());
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 14), want);
    EXPECT_EQ(in[14], 0xEE);

    EXPECT_EQ(GTDATAPTR(h.get(), in.data()), in.data() + 10);
    EXPECT_EQ(GTNPTR(h.get(), in.data()), 0x0A0B0C0D);
}

// A damaged entry whose key runs past it builds no separator: its bytes
// would be copied from beyond the entry, and past the separator's buffer.
TEST_P(EntryTest, AnInteriorEntryIsOnlyBuiltFromAKeyInsideItsEntry) {
    Bytes e = leaf({3, S("ab"), 1, 0x80}, {9, 8});
    Bytes unterminated = e;
    unterminated[9] = 'c';  // the key's NUL
    unterminated.resize(300, 'x');
    Bytes in(256, 0xEE);
    EXPECT_EQ(BLDIKEY(h.get(), unterminated.data(), 7, in.data(), order), 0);
    EXPECT_EQ(in, Bytes(256, 0xEE));
    EXPECT_EQ(BLDIKEY(h.get(), e.data(), 7, in.data(), order), 13);
}

TEST_P(EntryTest, PartsOfAnEntry) {
    Bytes in(256, 0);
    Bytes e = leaf({3, S("ab"), 1, 0});
    BLDIKEY(h.get(), e.data(), -5, in.data(), order);
    EXPECT_EQ(GTNPTR(h.get(), in.data()), -1);  // a negative child is none
    Bytes absent(8, 0);
    EXPECT_EQ(GTNPTR(h.get(), absent.data()), -1);
    EXPECT_EQ(GTDATAPTR(h.get(), absent.data()), absent.data());
    EXPECT_EQ(GOODATA(h.get(), absent.data()), 0);

    // The data length follows reqkeynum's key type.
    Bytes d = leaf({3, S("ab"), 1, 0}, {1, 2, 3});
    h->reqkeynum = 3;
    EXPECT_EQ(GOODATA(h.get(), d.data()), 3);
    h->keytype[3] = KT_LONG;
    EXPECT_EQ(GOODATA(h.get(), d.data()), 2);

    // A key number beyond the table (a damaged entry) has no key.
    d[1] = 40;
    EXPECT_EQ(GTDATAPTR(h.get(), d.data()), d.data() + 7);
}

struct TestCase {
    Target entry, target;
    int16_t srchmode;
    int want, wantkey;
};

TEST_P(EntryTest, EntryOrder) {
    const TestCase cases[] = {
        {{2, S("x"), 5, 0x81}, {2, S("x"), 5, 0x01}, 0, 0, 0},  // bit 7 of dbyte ignored
        {{2, S("x"), 5, 0x01}, {2, S("x"), 5, 0x81}, 0, 0, 0},
        {{1, S("zzz"), 9, 0}, {2, S("a"), 0, 0}, 0, -1, -1},  // key number first
        {{2, S("a"), 0, 0}, {1, S("zzz"), 9, 0}, 0, 1, 1},
        {{200, S("a"), 0, 0}, {2, S("a"), 0, 0}, 0, 1, 1},  // key number unsigned
        {{2, S("a"), 99, 0}, {2, S("b"), 0, 0}, 0, -1, -1},
        {{2, S("x"), -1, 0}, {2, S("x"), 1, 0}, 0, -1, 0},  // rcval signed
        {{2, S("x"), 0x01000000, 0}, {2, S("x"), 2, 0}, 0, 1, 0},
        {{2, S("x"), INT32_MIN, 0}, {2, S("x"), INT32_MAX, 0}, 0, -1, 0},
        {{2, S("x"), 5, 3}, {2, S("x"), 5, 4}, 0, -1, 0},
        {{2, S("x"), 5, 0x7F}, {2, S("x"), 5, 0x80}, 0, 1, 0},
        // Search modes act on the key of the searched key number only.
        {{2, S("a"), 5, 0}, {2, S("b"), 9, 0}, -1, 1, 1},
        {{2, S("b"), 5, 0}, {2, S("a"), 9, 0}, 1, -1, -1},
        {{2, S("b"), 5, 0}, {2, S("a"), 9, 0}, 2, -1, 0},
        {{1, S("b"), 5, 0}, {2, S("a"), 9, 0}, -1, -1, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TestCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        Bytes e = leaf(c.entry, {7});
        h->srchmode = c.srchmode;
        h->lastcmp = h->lastkeycmp = 99;
        const Target& t = c.target;
        EXPECT_EQ(KRKEYTEST(h.get(), e.data(), t.keynum, t.key.data(), t.rcval, t.dbyte), c.want);
        EXPECT_EQ(h->lastcmp, c.want);
        EXPECT_EQ(sign(h->lastkeycmp), c.wantkey);
    }
}

TEST_P(EntryTest, MissingEntrySortsFirst) {
    Bytes absent(8, 0);
    EXPECT_EQ(KRKEYTEST(h.get(), absent.data(), 2, S("a").data(), 0, 0), -1);
    EXPECT_EQ(KRKEYTEST(h.get(), nullptr, 2, S("a").data(), 0, 0), -1);
    EXPECT_EQ(h->lastkeycmp, -1);
}

TEST_P(EntryTest, MakeCurrent) {
    h->reqkeynum = 3;
    Bytes e = leaf({3, S("ab"), 0x01020304, 0x85}, {9, 8});
    CMOVEDATA(e.data(), h.get());
    EXPECT_EQ(h->reqrcval, 0x01020304);
    EXPECT_EQ(h->reqdbyte, 0x85);
    EXPECT_EQ(Bytes(h->curkeybuf, h->curkeybuf + 5), (Bytes{'a', 'b', 0, 9, 8}));
    EXPECT_EQ(h->reqdatalen, 2);
    EXPECT_EQ(h->reqdata, h->curkeybuf + 3);

    Bytes bare = leaf({3, S("xyz"), -7, 1});
    CMOVEDATA(bare.data(), h.get());
    EXPECT_EQ(h->reqrcval, -7);
    EXPECT_EQ(Bytes(h->curkeybuf, h->curkeybuf + 4), S("xyz"));
    EXPECT_EQ(h->reqdatalen, 0);
    EXPECT_EQ(h->reqdata, nullptr);

    // An absent entry leaves the current entry as it was.
    Bytes absent(8, 0);
    CMOVEDATA(absent.data(), h.get());
    EXPECT_EQ(h->reqrcval, -7);
    EXPECT_EQ(Bytes(h->curkeybuf, h->curkeybuf + 4), S("xyz"));
}

// Damaged entries never give a negative copy or data length.
TEST_P(EntryTest, MakeCurrentFromDamagedEntry) {
    h->reqkeynum = 3;
    h->curkeybuf[0] = 0xEE;
    Bytes shorter = {3, 3, 0, 0, 0, 0, 0, 0};  // too short for its own header
    CMOVEDATA(shorter.data(), h.get());
    EXPECT_EQ(h->curkeybuf[0], 0xEE);
    EXPECT_EQ(h->reqdatalen, 0);
    EXPECT_EQ(h->reqdata, nullptr);

    // Measured with reqkeynum's type, the key is longer than the entry.
    Bytes e = leaf({3, S("abcdef"), 1, 0});
    h->keytype[3] = KT_COUNTED;  // first byte 'a' reads as length 97
    EXPECT_LT(GOODATA(h.get(), e.data()), 0);
    CMOVEDATA(e.data(), h.get());
    EXPECT_EQ(Bytes(h->curkeybuf, h->curkeybuf + 7), S("abcdef"));
    EXPECT_EQ(h->reqdatalen, 0);
    EXPECT_EQ(h->reqdata, nullptr);
}

}  // namespace
