// A data file with one record layout of every kind of field: a unique
// long key, a duplicate string key, a segmented key over the string and a
// short, a counted key over binary data, and non-key fields; with helpers
// that look at the stored images and keys.
#pragma once

#include <noldb3.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/structure_check.h"
#include "multiuser/lockbytes.h"
#include "test_support.h"

namespace records_test {

using Bytes = std::vector<uint8_t>;

inline constexpr int16_t kIdKey = 1;    // L field 0, unique
inline constexpr int16_t kNameKey = 2;  // S field 1, duplicates
inline constexpr int16_t kSegKey = 3;   // X field 3: name (4 chars) + size
inline constexpr int16_t kTagKey = 4;   // B field 5, counted, duplicates

inline const SEGDESC kSegs[] = {{0, 1, 4, 0, {}}, {3, 2, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
inline const KEYDESC kKeys[] = {{kIdKey, KT_LONG, nullptr},
                                {kNameKey, KT_STRING, nullptr},
                                {kSegKey, KT_SEGMENTED, kSegs},
                                {kTagKey, KT_COUNTED, nullptr},
                                {0, 0, nullptr}};

// The program's variables of one record.
struct Rec {
    int32_t id = 0;
    char name[32] = {};
    int16_t size = 0;
    uint8_t note[100] = {};
    int16_t note_len = 0;
    uint8_t tag[16] = {};
    int16_t tag_len = 0;

    bool operator==(const Rec& o) const {
        return id == o.id && std::strcmp(name, o.name) == 0 && size == o.size &&
               note_len == o.note_len && std::memcmp(note, o.note, sizeof note) == 0 &&
               tag_len == o.tag_len && std::memcmp(tag, o.tag, sizeof tag) == 0;
    }
};

// The field list bound to `r`. B lengths are what the variables hold; set
// them to the capacities before a read with for_read().
struct Fields {
    explicit Fields(Rec* r) : rec(r) {
        list[0] = {'L', KT_LONG, 'U', 4, kIdKey, &r->id};
        list[1] = {'S', 'S', 'D', sizeof r->name, kNameKey, r->name};
        list[2] = {'I', 'N', 'N', 2, 0, &r->size};
        list[3] = {'X', KT_SEGMENTED, 'D', 0, kSegKey, nullptr};
        list[4] = {'B', 'N', 'N', r->note_len, 0, r->note};
        list[5] = {'B', KT_COUNTED, 'D', r->tag_len, kTagKey, r->tag};
        list[6] = {'E', 0, 0, 0, 0, nullptr};
    }
    FIELDDESC* for_write() {
        list[4].fl_len = rec->note_len;
        list[5].fl_len = rec->tag_len;
        return list;
    }
    FIELDDESC* for_read() {
        list[4].fl_len = sizeof rec->note;
        list[5].fl_len = sizeof rec->tag;
        return list;
    }
    // The B lengths a read stored into the list go back to the variables.
    void took_lengths() {
        rec->note_len = list[4].fl_len;
        rec->tag_len = list[5].fl_len;
    }
    Rec* rec;
    FIELDDESC list[7];
};

inline Rec make_rec(int32_t id, const std::string& name, int16_t size, int note_len = 0,
                    const std::string& tag = "") {
    Rec r;
    r.id = id;
    std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
    r.size = size;
    r.note_len = static_cast<int16_t>(note_len);
    for (int i = 0; i < note_len; ++i) r.note[i] = static_cast<uint8_t>(id * 7 + i);
    r.tag_len = static_cast<int16_t>(tag.size());
    std::memcpy(r.tag, tag.data(), tag.size());
    return r;
}

class DataFile : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("data.idx");
        ASSERT_EQ(_DBCREATE(&h_, file_.c_str(), buf_, sizeof buf_, 'E', byteorder(), kKeys), 0);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    virtual int16_t byteorder() const { return 1; }

    int16_t open(IDXFILE* h, uint8_t* buf, int16_t len, char mode) {
        return _DBOPEN(h, file_.c_str(), buf, len, mode, 2, kKeys);
    }
    void reopen(char mode) {
        if (CHECKPSP(&h_) == 'O') {
            ASSERT_EQ(MCLOSE(&h_), 0);
        }
        ASSERT_EQ(open(&h_, buf_, sizeof buf_, mode), 0);
    }

    int16_t add(const Rec& r) { return add(&h_, r); }
    static int16_t add(IDXFILE* h, Rec r) {
        Fields f(&r);
        return DADD(h, f.for_write());
    }
    // Reads the current record; its result and the record.
    std::pair<int16_t, Rec> read(IDXFILE* h = nullptr) {
        Rec r;
        std::memset(r.note, 0xEE, sizeof r.note);
        Fields f(&r);
        int16_t rc = KRDREAD(h ? h : &h_, f.for_read());
        f.took_lengths();
        if (rc == 0)
            for (int i = r.note_len; i < static_cast<int>(sizeof r.note); ++i) r.note[i] = 0;
        return {rc, r};
    }
    int16_t find_id(int32_t id, int16_t mode = 1, IDXFILE* h = nullptr) {
        return KRDFIND(h ? h : &h_, kIdKey, &id, KT_LONG, mode);
    }

    // The stored image of record n, or empty when it has none.
    Bytes image(int32_t n, IDXFILE* h = nullptr) {
        uint8_t b[4096];
        if (CFIND(h ? h : &h_, KR_IMAGEKEY, "", n, b, sizeof b) != 0) return {};
        return Bytes(b, b + (h ? h : &h_)->retdatalen);
    }
    // Record values of every entry of one key number, in key order.
    std::vector<int32_t> key_records(int16_t keynum) {
        std::vector<int32_t> out;
        for (int16_t rc = CFIRST(&h_, keynum, nullptr, 0); rc == 0;
             rc = CNEXT(&h_, keynum, nullptr, 0))
            out.push_back(h_.reqrcval);
        return out;
    }
    void expect_sound() {
        nol::TreeReport r = nol::check_structure(&h_);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
    }

    std::string file_;
    IDXFILE h_{};
    uint8_t buf_[1024] = {};
};

}  // namespace records_test
