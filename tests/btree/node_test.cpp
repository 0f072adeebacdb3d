// Node images: header byte order, walking the entries, full and damaged
// nodes.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <cstring>
#include <memory>

#include "btree/node.h"
#include "key_values.h"
#include "storage/nodecache.h"

namespace {

using namespace btree_test;

// A zeroed node buffer holding leaf entries of key number 1 (string keys)
// whose sizes (entlen + 1) are given; the header is filled in to match.
std::unique_ptr<NODEBUF> leaf_of_sizes(const IDXFILE* h, std::initializer_list<int> sizes) {
    auto nb = std::make_unique<NODEBUF>();
    uint8_t* p = nb->image.entries;
    int used = 0;
    for (int size : sizes) {
        Bytes data(size - 1 - 2 - 6, 0x5A);  // key "k" takes 2 bytes
        BLDLKEY(h, p, 1, S("k").data(), 1, 0, data.data(), static_cast<int16_t>(data.size()),
                h->byteorder);
        p += size;
        used += size;
    }
    nb->image.nentries = static_cast<int16_t>(sizes.size());
    nb->image.freebytes = static_cast<int16_t>(KR_ENTRYAREA - used);
    return nb;
}

TEST(NodeTest, SharedBuffersStartOwningNothing) {
    for (const NODEBUF* nb : {&nol::g_srchbuf, &nol::g_workbuf}) {
        EXPECT_EQ(nb->ownerhandle, nullptr);
        EXPECT_EQ(nb->ownerfd, -1);
        EXPECT_EQ(nb->ownernde, -1);
    }
}

// The header is stored in the file's order; the entry area is never
// converted as a whole (rcval and child bytes stay in file order).
TEST(NodeTest, HeaderByteOrderRoundTrip) {
    NODEIMAGE native{};
    native.leftmost = 0x01020304;
    native.rightnde = -1;
    native.leftnde = 0x00000A0B;
    native.level = 0x0102;
    native.nentries = 3;
    native.freebytes = -2;
    for (int i = 0; i < KR_ENTRYAREA; ++i) native.entries[i] = static_cast<uint8_t>(i * 7);

    const uint8_t want_high[18] = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x0A, 0x0B,
                                   1, 2,    0,    3,    0xFF, 0xFE};
    const uint8_t want_low[18] = {4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0B, 0x0A, 0, 0,
                                  2, 1, 3,    0,    0xFE, 0xFF};
    for (const uint8_t* order : {kLow, kHigh}) {
        SCOPED_TRACE(order == kHigh ? "high first" : "low first");
        NODEIMAGE disk = native;
        NODETOINTEL(&disk, order);
        const auto* raw = reinterpret_cast<const uint8_t*>(&disk);
        EXPECT_EQ(0, std::memcmp(raw, order == kHigh ? want_high : want_low, 18));
        EXPECT_EQ(0, std::memcmp(disk.entries, native.entries, KR_ENTRYAREA));
        NODETONATIVE(&disk, order);
        EXPECT_EQ(0, std::memcmp(&disk, &native, sizeof native));
    }
}

TEST(NodeTest, EntryByIndex) {
    auto h = new_handle();
    h->keytype[1] = KT_STRING;
    auto nb = leaf_of_sizes(h.get(), {20, 9, 100});
    uint8_t* base = nb->image.entries;
    EXPECT_EQ(KRGETKEY(&nb->image, 0), base);
    EXPECT_EQ(KRGETKEY(&nb->image, 1), base + 20);
    EXPECT_EQ(KRGETKEY(&nb->image, 2), base + 29);
    EXPECT_EQ(KRGETKEY(&nb->image, -1), nullptr);
    EXPECT_EQ(KRGETKEY(&nb->image, 3), nullptr);  // nentries
    EXPECT_EQ(KRGETKEY(&nb->image, -2), nullptr);

    NODEBUF empty{};
    empty.image.freebytes = KR_ENTRYAREA;
    EXPECT_EQ(KRGETKEY(&empty.image, 0), nullptr);
    EXPECT_EQ(empty.image.entries[0], 0);  // the first position reads entlen 0
}

// Entries filling all 1006 bytes: the last one still counts, and the end
// position is the first byte of the spill area, which reads 0. An
// overflowed node (before its split) reaches into the spill area.
TEST(NodeTest, ExactlyFullAndOverflowedNode) {
    auto h = new_handle();
    h->keytype[1] = KT_STRING;
    h->reqkeynum = 1;
    auto nb = leaf_of_sizes(h.get(), {256, 256, 256, 238});
    ASSERT_EQ(nb->image.freebytes, 0);
    uint8_t* last = KRGETKEY(&nb->image, 3);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last + last[0] + 1, nb->spill);
    EXPECT_EQ(nb->spill[0], 0);
    EXPECT_EQ(GOODATA(h.get(), last), 238 - 1 - 2 - 6);
    EXPECT_EQ(GOODATA(h.get(), KRGETKEY(&nb->image, 0)), 247);

    auto over = leaf_of_sizes(h.get(), {256, 256, 256, 238});
    BLDLKEY(h.get(), over->spill, 1, S("k").data(), 2, 0, nullptr, 0, h->byteorder);
    over->image.nentries = 5;
    EXPECT_EQ(KRGETKEY(&over->image, 4), over->spill);
}

// A damaged entry chain must not lead the walk out of the node buffer.
TEST(NodeTest, DamagedChainStaysInTheBuffer) {
    NODEBUF nb{};
    std::memset(nb.image.entries, 0xFF, KR_ENTRYAREA);
    std::memset(nb.spill, 0xFF, KR_SPILLLEN);
    nb.image.nentries = KR_MAXENTRIES;
    EXPECT_NE(KRGETKEY(&nb.image, 4), nullptr);  // offset 18 + 4 * 256 is inside
    EXPECT_EQ(KRGETKEY(&nb.image, 5), nullptr);  // 18 + 5 * 256 is past the spill
    EXPECT_EQ(KRGETKEY(&nb.image, 100), nullptr);
}

}  // namespace
