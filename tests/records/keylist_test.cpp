// Keys built from fields and segments, and the key lists that keep a
// record's keys in step with it.
#include <noldb3.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using records_test::Bytes;
using records_test::DataFile;

// Field 0 an I, field 1 an S, field 2 a key-only X over a segment list.
struct SegRecord {
    int16_t i = 5;
    char s[300] = "abcdef";
    FIELDDESC list[4] = {{'I', 'N', 'N', 2, 0, &i},
                         {'S', 'N', 'N', sizeof s, 0, s},
                         {'X', KT_SEGMENTED, 'D', 0, 7, nullptr},
                         {'E', 0, 0, 0, 0, nullptr}};
    IDXFILE h{};
    uint8_t image[512];
    explicit SegRecord(const SEGDESC* segs) {
        h.keysegs[7] = segs;
        h.recbuf = image;
        h.recbuflen = sizeof image;
    }
    // Both ways of building the key; they must agree.
    Bytes key(int16_t* rc) {
        uint8_t a[242], b[242];
        std::memset(a, 0xAA, sizeof a);
        std::memset(b, 0xAA, sizeof b);
        if (BUILDDREC(image, list, 0, sizeof image) < 0) ADD_FAILURE() << "image";
        int16_t from_image = CRTSEGKEY(&h, image, list, 2, a);
        int16_t from_vars = BLDSEGKEY(&h, list, 2, b);
        EXPECT_EQ(from_image, from_vars);
        *rc = from_image;
        if (from_image != 0) return {};
        EXPECT_EQ(Bytes(a, a + a[0] + 1), Bytes(b, b + b[0] + 1));
        return Bytes(a, a + a[0] + 1);
    }
};

TEST(SegmentedKey, WorkedExample) {
    const SEGDESC segs[] = {{0, 1, 3, 0, {}}, {3, 0, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    SegRecord r(segs);
    int16_t rc;
    EXPECT_EQ(r.key(&rc), (Bytes{0x06, 'a', 'b', 'c', 0x00, 0x05, 0x00}));
    EXPECT_EQ(rc, 0);
}

TEST(SegmentedKey, EmptyFieldsGiveZeroBytes) {
    // The empty S and the zero I are left out of the image: their
    // segments must still come out as from the variables.
    const SEGDESC segs[] = {{0, 1, 0, 0, {}}, {2, 1, 0, 0, {}}, {3, 0, 0, 0, {}},
                            {5, 0, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    SegRecord r(segs);
    r.i = 0;
    r.s[0] = 0;
    int16_t rc;
    EXPECT_EQ(r.key(&rc), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SegmentedKey, LengthLimitAndBadLists) {
    const SEGDESC segs[] = {{2, 1, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    SegRecord r(segs);
    int16_t rc;
    std::memset(r.s, 'q', 240);
    r.s[240] = 0;
    EXPECT_EQ(r.key(&rc).size(), 242u);
    EXPECT_EQ(rc, 0);
    r.s[240] = 'q';
    r.s[241] = 0;
    r.key(&rc);
    EXPECT_EQ(rc, KR_KEYTOOLONG);

    const SEGDESC bad_type[] = {{6, 1, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    const SEGDESC bad_field[] = {{0, 9, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    for (const SEGDESC* segs2 : {bad_type, bad_field, static_cast<const SEGDESC*>(nullptr)}) {
        SegRecord r2(segs2);
        r2.key(&rc);
        EXPECT_EQ(rc, KR_SEGLIST);
    }
}

TEST(SetKey, FieldLookupAndLimits) {
    IDXFILE h{};
    h.dlistcheck = 0;
    char s[300] = "abc";
    uint8_t b[300] = {1, 2, 3};
    int32_t l = 0x01020304;
    FIELDDESC list[] = {{'S', 'N', 'N', sizeof s, 4, s},  // non-key, same key number
                        {'L', KT_LONG, 'U', 4, 4, &l},
                        {'B', KT_COUNTED, 'D', 3, 5, b},
                        {'E', 0, 0, 0, 0, nullptr}};
    uint8_t key[260];
    std::memset(key, 0xAA, sizeof key);
    // The first entry naming the key number wins, keyed or not.
    ASSERT_EQ(DSETKEY(&h, 4, list, -1, key), 0);
    EXPECT_EQ(Bytes(key, key + 5), (Bytes{'a', 'b', 'c', 0, 0xAA}));
    ASSERT_EQ(DSETKEY(&h, 0, list, 1, key), 0);
    EXPECT_EQ(std::memcmp(key, &l, 4), 0);
    ASSERT_EQ(DSETKEY(&h, 5, list, -1, key), 0);
    EXPECT_EQ(Bytes(key, key + 4), (Bytes{3, 1, 2, 3}));
    EXPECT_EQ(DSETKEY(&h, 9, list, -1, key), KR_NOKEYFIELD);
    EXPECT_EQ(DSETKEY(&h, 0, list, 3, key), KR_NOKEYFIELD);

    // Never more than 242 bytes into the caller's key.
    std::memset(key, 0xAA, sizeof key);
    std::memset(s, 'x', 241);
    s[241] = 0;
    ASSERT_EQ(DSETKEY(&h, 4, list, 0, key), 0);
    EXPECT_EQ(key[241], 0);
    EXPECT_EQ(key[242], 0xAA);
    s[241] = 'x';
    s[242] = 0;
    EXPECT_EQ(DSETKEY(&h, 4, list, 0, key), KR_KEYTOOLONG);
    list[2].fl_len = 242;
    EXPECT_EQ(DSETKEY(&h, 5, list, 2, key), KR_KEYTOOLONG);
    EXPECT_EQ(key[242], 0xAA);
}

// Three unique keys; the second field's key clashes with another record's.
class KeyLists : public DataFile {
protected:
    struct Three {
        char name[16] = {};
        int32_t id = 0;
        uint8_t tag[4] = {};
        FIELDDESC list[4];
        Three(const char* n, int32_t i, uint8_t t) : id(i) {
            std::strcpy(name, n);
            tag[0] = t;
            list[0] = {'S', 'S', 'U', sizeof name, records_test::kNameKey, name};
            list[1] = {'L', KT_LONG, 'U', 4, records_test::kIdKey, &id};
            list[2] = {'B', KT_COUNTED, 'U', 1, records_test::kTagKey, tag};
            list[3] = {'E', 0, 0, 0, 0, nullptr};
        }
    };
};

TEST_F(KeyLists, FailedChangePutsEveryKeyBack) {
    Three a("a", 1, 10), b("b", 2, 20);
    ASSERT_EQ(DADD(&h_, a.list), 0);
    ASSERT_EQ(DADD(&h_, b.list), 0);
    ASSERT_EQ(find_id(1), 0);
    Three c("c", 2, 30);  // name changes, id clashes with b's
    EXPECT_EQ(DUPDATE(&h_, c.list), KR_NOTFOUND);
    EXPECT_EQ(key_records(records_test::kNameKey), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(KRDFIND(&h_, records_test::kNameKey, "a", 'S', 1), 0);
    EXPECT_EQ(h_.currec, 1);
    int32_t one = 1;
    EXPECT_EQ(CFIND(&h_, records_test::kIdKey, &one, 1, nullptr, 0), 0);
    uint8_t tag[] = {1, 10};
    EXPECT_EQ(CFIND(&h_, records_test::kTagKey, tag, 1, nullptr, 0), 0);
    EXPECT_EQ(key_records(records_test::kTagKey).size(), 2u);

    // Only a non-key byte differs: no key moves, the change succeeds.
    ASSERT_EQ(find_id(1), 0);
    Three d("d", 1, 10);
    ASSERT_EQ(DUPDATE(&h_, d.list), 0);
    EXPECT_EQ(KRDFIND(&h_, records_test::kNameKey, "d", 'S', 1), 0);
    EXPECT_EQ(KRDFIND(&h_, records_test::kNameKey, "a", 'S', 1), KR_NOTFOUND);
    expect_sound();
}

TEST_F(KeyLists, BinaryFieldUnderAnUncountedKeyTypeIsFoundAndRemoved) {
    // A B field keyed as a long: every path builds its key from the length
    // word on, as the add stores it.
    uint8_t bin[2] = {0xAA, 0xBB};
    FIELDDESC list[] = {{'B', KT_LONG, 'U', 2, records_test::kIdKey, bin},
                        {'E', 0, 0, 0, 0, nullptr}};
    ASSERT_EQ(DADD(&h_, list), 0);
    uint8_t key[242];
    ASSERT_EQ(DSETKEY(&h_, records_test::kIdKey, list, -1, key), 0);
    EXPECT_EQ(Bytes(key, key + 4), (Bytes{2, 0, 0xAA, 0xBB}));
    h_.currec = -1;
    ASSERT_EQ(KRDFIND(&h_, records_test::kIdKey, key, KT_LONG, 1), 0);
    bin[1] = 0xCC;
    ASSERT_EQ(DUPDATE(&h_, list), 0);
    EXPECT_EQ(key_records(records_test::kIdKey).size(), 1u);
    ASSERT_EQ(DSETKEY(&h_, records_test::kIdKey, list, -1, key), 0);
    ASSERT_EQ(KRDFIND(&h_, records_test::kIdKey, key, KT_LONG, 1), 0);
    ASSERT_EQ(DDELETE(&h_, list), 0);
    EXPECT_TRUE(key_records(records_test::kIdKey).empty());
}

TEST_F(KeyLists, ImagesOutsideTheRecordBufferAreTakenAtTheirLength) {
    Three a("a", 1, 10);
    ASSERT_EQ(DADD(&h_, a.list), 0);
    Bytes img = image(1);
    const auto len = static_cast<int16_t>(img.size());
    h_.recbuflen = 8;  // smaller than the image; the image is not in it
    EXPECT_EQ(CHGKEYLIST(&h_, img.data(), 1, a.list, len), 0);
    EXPECT_EQ(DELKEYLIST(&h_, img.data(), 1, a.list, len), 0);
    h_.recbuflen = sizeof buf_;
    for (int16_t k : {records_test::kNameKey, records_test::kIdKey, records_test::kTagKey})
        EXPECT_TRUE(key_records(k).empty()) << k;
}

TEST_F(KeyLists, DeletingARecordWhoseKeyIsMissingSucceeds) {
    Three a("a", 1, 10);
    ASSERT_EQ(DADD(&h_, a.list), 0);
    ASSERT_EQ(CDELETE(&h_, records_test::kNameKey, "a", 1), 0);
    ASSERT_EQ(find_id(1), 0);
    EXPECT_EQ(DDELETE(&h_, a.list), 0);
    EXPECT_TRUE(key_records(records_test::kIdKey).empty());
    EXPECT_TRUE(image(1).empty());
}

}  // namespace
