// The data-file calls on one program's file: adding, reading, finding in
// every mode, stepping, changing and deleting records, record numbers, and
// the failures that must leave no half-stored record behind.
#include <noldb3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/cursorcalls.h"
#include "record_fixture.h"
#include "storage/nodecache.h"

namespace {

using namespace records_test;

// Runs the data-file calls on an index file through one handle and checks results, stored images
// and key entries. The fixture's helpers add, find and read through h_, whose currec names the
// record that read, update, delete and step act on, so a find, add or step has to come first. A
// call that fails to position leaves currec at -1. After a refused change, the tests also look at
// the keys and the image, because nothing of the record may remain. Two runs of one long walk
// check that the quick step changes no result, and a parameterised suite repeats an image check in
// both byte orders.
class DataCalls : public DataFile {};

TEST_F(DataCalls, AddReadAndCount) {
    Rec r = make_rec(42, "smith", 3, 100, "tg");
    ASSERT_EQ(add(r), 0);
    EXPECT_EQ(h_.currec, 1);
    // The return value is only the status; the count arrives in reqrcval.
    ASSERT_EQ(DGETCNT(&h_), 0);
    EXPECT_EQ(h_.reqrcval, 1);
    auto [rc, got] = read();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(got == r);
    // One key per keyed field, under the record number.
    for (int16_t k : {kIdKey, kNameKey, kSegKey, kTagKey})
        EXPECT_EQ(key_records(k), (std::vector<int32_t>{1})) << k;
    expect_sound();
}

TEST_F(DataCalls, UniqueClashLeavesNothingAndGivesTheNumberBack) {
    ASSERT_EQ(add(make_rec(1, "a", 1)), 0);
    // Only the id clashes; name, number and tag differ. Entries made under other keys before the
    // clash must be taken out again, which the count of one entry per key shows.
    EXPECT_EQ(add(make_rec(1, "b", 2, 0, "t")), KR_NOTFOUND);
    for (int16_t k : {kIdKey, kNameKey, kSegKey, kTagKey}) EXPECT_EQ(key_records(k).size(), 1u);
    EXPECT_TRUE(image(2).empty());
    ASSERT_EQ(add(make_rec(2, "b", 2)), 0);
    EXPECT_EQ(h_.currec, 2) << "the number of the failed add is offered again";
    ASSERT_EQ(DGETCNT(&h_), 0);
    EXPECT_EQ(h_.reqrcval, 2);
}

TEST_F(DataCalls, RecordNumbersAreReusedOnlyWhenAsked) {
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(add(make_rec(i, "n", 1)), 0);
    for (int reuse : {1, 0}) {
        SCOPED_TRACE(reuse);
        // With reuse on, the record added after the delete takes number 2 again. With it off,
        // number 2 stays unused and the next number after the highest, 4, is given.
        h_.recreuse = static_cast<int16_t>(reuse);
        ASSERT_EQ(find_id(2), 0);
        Rec r;
        Fields f(&r);
        ASSERT_EQ(DDELETE(&h_, f.for_read()), 0);
        EXPECT_EQ(h_.currec, -1);
        // The delete leaves no current record, so a read must not go on to a neighbour.
        EXPECT_EQ(read().first, KR_NOCURRENT);
        ASSERT_EQ(add(make_rec(2, "n", 1)), 0);
        EXPECT_EQ(h_.currec, reuse ? 2 : 4);
    }
}

TEST_F(DataCalls, FindInEveryMode) {
    for (int id : {10, 20, 30}) ASSERT_EQ(add(make_rec(id, "n", 1)), 0);
    // id -> record number: 10 -> 1, 20 -> 2, 30 -> 3.
    struct Case {
        int32_t id;
        int16_t mode, result;
        int32_t current;
    } cases[] = {
        {20, 1, 0, 2},  {20, 2, 0, 3},  {20, 3, 0, 2}, {20, 4, 0, 1}, {20, 5, 0, 2},
        {15, 1, -1, -1}, {15, 2, 0, 2}, {15, 3, 2, 2}, {15, 4, 0, 1}, {15, 5, 3, 1},
        {35, 3, -1, -1}, {5, 4, -1, -1}, {30, 2, -1, -1},
    };
    // Mode 1 takes the equal key, 2 the next greater, 3 equal or greater, 4 the next smaller, 5
    // equal or smaller. When 3 or 5 has to settle for a neighbour, the result is 2 or 3 instead of
    // 0: looking for 15 finds 20 with result 2 and 10 with result 3.
    for (const Case& c : cases) {
        // A number that no record has, so that the expected value, -1 included, must have been
        // written by this call.
        h_.currec = 99;
        EXPECT_EQ(find_id(c.id, c.mode), c.result) << c.id << " mode " << c.mode;
        EXPECT_EQ(h_.currec, c.current) << c.id << " mode " << c.mode;
    }
    EXPECT_EQ(find_id(15, 1), KR_NOTFOUND);
    EXPECT_EQ(read().first, KR_NOCURRENT);
    // A string offered to the key on the long id is refused for its type, and the refusal clears
    // the current record too.
    EXPECT_EQ(KRDFIND(&h_, kIdKey, "x", 'S', 1), KR_FIELDKEYTYPE);
    EXPECT_EQ(h_.currec, -1);
}

TEST_F(DataCalls, StepThroughDuplicatesInRecordOrder) {
    ASSERT_EQ(DSEQ(&h_, kNameKey, 3), KR_NOTFOUND);
    EXPECT_EQ(h_.currec, -1);
    // Sorted by name and then by record number, the walk runs 2, 4 (even), 1, 3 (odd).
    for (int id = 1; id <= 4; ++id) ASSERT_EQ(add(make_rec(id, id % 2 ? "odd" : "even", 1)), 0);
    ASSERT_EQ(KRDFIND(&h_, kNameKey, "odd", 'S', 1), 0);
    EXPECT_EQ(h_.currec, 1);
    ASSERT_EQ(DSEQ(&h_, kNameKey, 1), 0);
    EXPECT_EQ(h_.currec, 3);
    EXPECT_EQ(DSEQ(&h_, kNameKey, 1), KR_NOTFOUND);
    // The failed step lost the position, so the walk starts anew from the last entry. Mode 4 goes
    // to the last, 3 to the first, 1 forward and 2 back.
    ASSERT_EQ(DSEQ(&h_, kNameKey, 4), 0);
    EXPECT_EQ(h_.currec, 3);
    ASSERT_EQ(DSEQ(&h_, kNameKey, 2), 0);
    EXPECT_EQ(h_.currec, 1);
    ASSERT_EQ(DSEQ(&h_, kNameKey, 3), 0);
    EXPECT_EQ(h_.currec, 2);
    EXPECT_EQ(DSEQ(&h_, kNameKey, 5), KR_BADARG);
    EXPECT_EQ(h_.currec, -1) << "a refused step leaves no current record either";
}

// A walk by DSEQ reads each record between its steps, so every step finds
// its leaf gone from the search buffer and reads it again; its order is
// then known from the cache buffer it came from. Walks both ways with
// reads and updates between the steps must give with the quick step what
// they give without it: results, records, the cursor record, the search
// buffer and the cache's order of reuse.
TEST_F(DataCalls, StepsWithReadsBetweenGiveWhatTheGeneralStepGives) {
    // What must agree after each call, taken as raw bytes where possible, so that a difference in
    // internal state shows even when the results match.
    struct Snapshot {
        int16_t rc, read_rc;
        int32_t currec;
        std::string name;
        std::vector<uint8_t> cursor, srchbuf;
        std::vector<int32_t> cache;
        bool operator==(const Snapshot&) const = default;
    };
    ASSERT_EQ(MCLOSE(&h_), 0);
    auto run = [this](const std::string& name, bool quick) {
        nol::allow_quick_steps(quick);
        IDXFILE h{};
        uint8_t buf[1024] = {};
        EXPECT_EQ(_DBCREATE(&h, path(name).c_str(), buf, sizeof buf, 'E', 1, kKeys), 0);
        // 300 records share 61 names, so each name has 4 or 5 duplicates and many steps stay
        // within one name. The last argument varies the record size from 0 to 39 extra bytes.
        for (int id = 0; id < 300; ++id)
            EXPECT_EQ(add(&h, make_rec(id, "n" + std::to_string(id * 7919 % 61), 1, id % 40)), 0);
        std::vector<Snapshot> out;
        // A fixed seed gives both runs the same choices; without that the snapshots could not be
        // compared. The shift drops the low bits, which repeat quickly in a generator of this
        // kind.
        uint32_t x = 5;
        auto pick = [&x](uint32_t range) {
            x = x * 1103515245 + 12345;
            return (x >> 8) % range;
        };
        for (int i = 0; i < 1500; ++i) {
            int16_t rc;
            // Of twelve outcomes one updates, three step back and eight step forward. The walk so
            // drifts forward, by about 1500 * 5 / 12 = 625 steps, and passes the end of the key
            // more than once.
            switch (pick(12)) {
            case 0: {
                // Ids from 1000 up are used once each and lie above the 300 stored, so an update
                // cannot clash. The name is drawn even when there is no current record, which
                // keeps the random sequence the same.
                Rec r = make_rec(1000 + i, "n" + std::to_string(pick(61)), 2);
                Fields f(&r);
                rc = h.currec >= 0 ? DUPDATE(&h, f.for_write()) : 0;
                break;
            }
            case 1: case 2: case 3:
                rc = DSEQ(&h, kNameKey, 2);
                // At the first entry the walk goes on from the last one; forward steps wrap the
                // other way round.
                if (rc == KR_NOTFOUND) rc = DSEQ(&h, kNameKey, 4);
                break;
            default:
                rc = DSEQ(&h, kNameKey, 1);
                if (rc == KR_NOTFOUND) rc = DSEQ(&h, kNameKey, 3);
                break;
            }
            // This read is what displaces the leaf from the search buffer before the next step.
            auto [read_rc, got] = read(&h);
            Snapshot s{rc, read_rc, h.currec, got.name, {}, {}, {}};
            const auto* c = reinterpret_cast<const uint8_t*>(h.cursor[kNameKey]);
            if (c != nullptr) s.cursor.assign(c, c + sizeof(KRCURSOR));
            const auto* sb = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf);
            s.srchbuf.assign(sb, sb + KR_NODELEN + KR_SPILLLEN);
            // Follows the cache list from its head, so the order of reuse is compared and not just
            // the contents. Nodes are noted by number, and buffers of other owners as -1, because
            // addresses need not match between runs.
            for (const KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
                s.cache.push_back(b->bcbowner == &h ? b->bcbnode : -1);
            out.push_back(std::move(s));
        }
        EXPECT_EQ(MCLOSE(&h), 0);
        // The switch is global, so it is turned on again for whatever runs after this.
        nol::allow_quick_steps(true);
        return out;
    };
    const std::vector<Snapshot> general = run("general.idx", false);
    nol::test::expect_same_runs(run("quick.idx", true), general, "call");
}

TEST_F(DataCalls, UpdateMovesOnlyChangedKeys) {
    ASSERT_EQ(add(make_rec(1, "alpha", 1, 10, "t1")), 0);
    ASSERT_EQ(add(make_rec(2, "beta", 2)), 0);
    ASSERT_EQ(find_id(1), 0);
    Rec r = make_rec(1, "gamma", 7, 50, "t1");
    Fields f(&r);
    ASSERT_EQ(DUPDATE(&h_, f.for_write()), 0);
    auto [rc, got] = read();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(got == r);
    EXPECT_EQ(KRDFIND(&h_, kNameKey, "alpha", 'S', 1), KR_NOTFOUND);
    EXPECT_EQ(KRDFIND(&h_, kNameKey, "gamma", 'S', 1), 0);
    // The segmented key takes the name cut to gamm together with the short value 7, so it had to
    // move because both of its parts changed.
    const uint8_t seg[] = {7, 'g', 'a', 'm', 'm', 0, 7, 0};
    EXPECT_EQ(KRDFIND(&h_, kSegKey, seg, KT_SEGMENTED, 1), 0);
    EXPECT_EQ(h_.currec, 1);
    // Still two entries for two records: the old key went out when the new one came in.
    for (int16_t k : {kIdKey, kNameKey, kSegKey}) EXPECT_EQ(key_records(k).size(), 2u);
    expect_sound();
}

TEST_F(DataCalls, IdentifierByteTravelsWithTheImage) {
    h_.recid = 7;
    ASSERT_EQ(add(make_rec(1, "a", 1)), 0);
    // Cleared first, so that the 7 can only come from the stored image.
    h_.recid = 0;
    ASSERT_EQ(DGETID(&h_), 0);
    EXPECT_EQ(h_.recid, 7);
    h_.currec = -1;
    EXPECT_EQ(DGETID(&h_), KR_NOCURRENT);
}

TEST_F(DataCalls, ImageLongerThanTheBufferIsRefusedWhole) {
    // The image: 5 + 6 (L) + 4 (S) + 4 (I) + 2 (X) + 104 (B) + 4 (B) + 2 = 131.
    Rec r = make_rec(1, "a", 1, 100);
    // One byte less than the 131 the image needs.
    h_.recbuflen = 130;
    EXPECT_EQ(add(r), KR_TRUNCATED);
    EXPECT_EQ(h_.status, KR_TRUNCATED);
    for (int16_t k : {kIdKey, kNameKey, kSegKey, kTagKey}) EXPECT_TRUE(key_records(k).empty());
    // The number it took is used up, not kept for reuse.
    EXPECT_EQ(h_.datacount, 0);
    EXPECT_TRUE(key_records(KR_FREERECKEY).empty());
    h_.recbuflen = sizeof buf_;
    ASSERT_EQ(add(r), 0);
    EXPECT_EQ(h_.currec, 2);

    // A stored image longer than the reader's buffer is not read past it.
    h_.recbuflen = 64;
    // A buffer of 64 bytes cannot take the stored 131, and both the read and the update that needs
    // the old image report KR_CHECKSUM.
    EXPECT_EQ(read().first, KR_CHECKSUM);
    Rec r2 = make_rec(1, "b", 1);
    Fields f(&r2);
    EXPECT_EQ(DUPDATE(&h_, f.for_write()), KR_CHECKSUM);
    h_.recbuflen = sizeof buf_;
    EXPECT_TRUE(read().second == r) << "the refused change left the record as it was";
}

TEST_F(DataCalls, DeleteRefusedForTheImageTouchesNoKey) {
    ASSERT_EQ(add(make_rec(1, "a", 1, 100)), 0);  // an image of 131 bytes
    ASSERT_EQ(find_id(1), 0);
    // Another layout: the short field keyed under key number 5.
    Rec r;
    Fields f(&r);
    FIELDDESC* other = f.for_read();
    other[2].fl_keytype = KT_STRING;
    other[2].fl_dup = 'U';
    other[2].fl_keynum = 5;
    // The list no longer matches the layout the image was written with. The refusal has to come
    // before any key is touched, as the old image cannot tell which keys this list means.
    EXPECT_EQ(DDELETE(&h_, other), KR_SIGNATURE);
    EXPECT_TRUE(key_records(5).empty());

    // An image longer than the record buffer is not walked past it.
    std::vector<uint8_t> small(64);
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(open(&h_, small.data(), static_cast<int16_t>(small.size()), 'E'), 0);
    ASSERT_EQ(find_id(1), 0);
    Fields g(&r);
    EXPECT_EQ(DDELETE(&h_, g.for_read()), KR_CHECKSUM);
    for (int16_t k : {kIdKey, kNameKey, kSegKey, kTagKey}) EXPECT_EQ(key_records(k).size(), 1u);
    EXPECT_FALSE(image(1).empty());
    // The handle works in small, which is local to this test, so it must be closed before that
    // vector is destroyed.
    ASSERT_EQ(MCLOSE(&h_), 0);
}

TEST_F(DataCalls, SegmentedFieldWithoutSegmentListIsRefused) {
    const KEYDESC plain[] = {{kIdKey, KT_LONG, nullptr}, {kNameKey, KT_STRING, nullptr},
                             {kSegKey, KT_SEGMENTED, nullptr}, {kTagKey, KT_COUNTED, nullptr},
                             {0, 0, nullptr}};
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(_DBOPEN(&h_, file_.c_str(), buf_, sizeof buf_, 'E', 2, plain), 0);
    // The keys without segments could have been stored, but the add is all or nothing: none of the
    // four has an entry and there is no image.
    EXPECT_EQ(add(make_rec(1, "a", 1)), KR_SEGLIST);
    for (int16_t k : {kIdKey, kNameKey, kSegKey, kTagKey}) EXPECT_TRUE(key_records(k).empty());
    EXPECT_TRUE(image(1).empty());
}

TEST_F(DataCalls, ReadOnlyHandleRefusesChangesBeforeTakingANumber) {
    ASSERT_EQ(add(make_rec(1, "a", 1)), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(_DBOPEN(&h_, file_.c_str(), buf_, sizeof buf_, 'E', 1, kKeys), 0);
    EXPECT_EQ(add(make_rec(2, "b", 1)), KR_READONLY);
    // Gives the handle a current record, so that the refused delete is due to the read-only open
    // and not to a missing position.
    ASSERT_EQ(find_id(1), 0);
    EXPECT_EQ(read().first, 0);
    Rec r;
    Fields f(&r);
    EXPECT_EQ(DDELETE(&h_, f.for_read()), KR_READONLY);
    // Still 2, so the refused add did not use up a number.
    EXPECT_EQ(h_.nextrec, 2);
}

// The same records in a file of each byte order: images are byte for byte
// the same, and the file holds them as built.
class ByteOrders : public DataFile, public ::testing::WithParamInterface<int16_t> {
protected:
    int16_t byteorder() const override { return GetParam(); }
};

TEST_P(ByteOrders, ImagesAreTheSameBytes) {
    int16_t i = 5;
    char s[8] = "ab";
    const KEYDESC keys[] = {{1, KT_SHORT, nullptr}, {0, 0, nullptr}};
    FIELDDESC list[] = {{'I', KT_SHORT, 'U', 2, 1, &i}, {'S', 'N', 'N', 8, 0, s},
                        {'E', 0, 0, 0, 0, nullptr}};
    // One expected image serves both parameters, so the byte order given to _DBCREATE must not
    // show in it.
    const Bytes want = {0xB8, 0x68, 0xBA, 0x1C, 0x00, 0x00, 0x00, 0x05,
                        0x00, 0x01, 0x00, 0x61, 0x62, 0x00, 0xFF, 0xFF};
    ASSERT_EQ(MCLOSE(&h_), 0);
    const std::string name = path("order.idx");
    ASSERT_EQ(_DBCREATE(&h_, name.c_str(), buf_, sizeof buf_, 'E', GetParam(), keys), 0);
    ASSERT_EQ(DADD(&h_, list), 0);
    EXPECT_EQ(image(1), want);
    ASSERT_EQ(MCLOSE(&h_), 0);
    // Read back from disk once the handle is closed. The image must lie there in one piece,
    // wherever its node ended up.
    const Bytes file = nol::test::read_file(name);
    EXPECT_NE(std::search(file.begin(), file.end(), want.begin(), want.end()), file.end());

    ASSERT_EQ(_DBOPEN(&h_, name.c_str(), buf_, sizeof buf_, 'S', 2, keys), 0);
    ASSERT_EQ(KRDFIND(&h_, 1, &i, KT_SHORT, 1), 0);
    // The field list points at i and s, so both are cleared after the find has used i; what they
    // hold next comes from KRDREAD.
    i = 0;
    s[0] = 0;
    ASSERT_EQ(KRDREAD(&h_, list), 0);
    EXPECT_EQ(i, 5);
    EXPECT_STREQ(s, "ab");
}

INSTANTIATE_TEST_SUITE_P(LowAndHighFirst, ByteOrders, ::testing::Values(1, 2));

}  // namespace
