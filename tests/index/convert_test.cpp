// Conversion of files of the earlier layout, written here from that layout:
// a 28-byte header in a 1024-byte block 0, 1024-byte nodes, numbers low
// byte first, NUL-terminated keys.
#include <noldb3.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "btree/structure_check.h"
#include "index/maintenance.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first, in place, so the buffer must already reach at + 1. The cast to
// uint16_t makes the shift work on the plain bit pattern: -2 becomes FE FF.
void put16(Bytes& b, size_t at, int16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
void put32(Bytes& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

struct OldEntry {
    uint8_t keynum;
    std::string key;
    int32_t rcval;
    // The high bit marks an item's last piece and the low bits number the pieces from 0: 0x80 is
    // an item in one piece, 0x00 then 0x81 an item in two.
    uint8_t dbyte = 0x80;
    std::string data;
};

// A file of the earlier layout: a header with the record counter, then
// one node a slot (level, entries).
class OldFile {
public:
    explicit OldFile(int32_t nextrec) : bytes_(KR_BLOCKLEN) {
        put16(bytes_, 1, 0x1234);  // fields the conversion does not read
        put32(bytes_, 16, nextrec);
    }
    // Appends one node as the next slot. `count` overrides the stored number of entries, so a test
    // can make it disagree with what is there; the entries must fit in KR_NODELEN, as nothing here
    // checks it.
    void node(int16_t level, const std::vector<OldEntry>& entries, int16_t count = -1) {
        Bytes n(KR_NODELEN);
        put16(n, 0, level);
        put16(n, 2, count >= 0 ? count : static_cast<int16_t>(entries.size()));
        size_t off = KR_CONVENTRIES;
        for (const OldEntry& e : entries) {
            // The length leaves out its own byte and must fit in one: key "b" with data "bee"
            // gives 1 + 1 + 1 + 4 + 1 + 3 = 11, and the next entry starts 12 bytes on.
            const size_t len = 1 + e.key.size() + 1 + 4 + 1 + e.data.size();
            n[off] = static_cast<uint8_t>(len);
            n[off + 1] = e.keynum;
            std::memcpy(&n[off + 2], e.key.data(), e.key.size());
            // The byte skipped between key and record value is the key's NUL, already zero because
            // the node starts zero-filled.
            put32(n, off + 3 + e.key.size(), e.rcval);
            n[off + 7 + e.key.size()] = e.dbyte;
            std::memcpy(&n[off + 8 + e.key.size()], e.data.data(), e.data.size());
            off += len + 1;
        }
        bytes_.insert(bytes_.end(), n.begin(), n.end());
    }
    void write(const std::string& path) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    Bytes bytes_;
};

class Convert : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        old_ = path("old.dat");
        new_ = path("new.idx");
    }
    void TearDown() override {
        // A test may end before the new file was opened, so only an open handle is closed, and
        // that before the base class tears down.
        if (CHECKPSP(&n_) == 'O') MCLOSE(&n_);
        TempDir::TearDown();
    }
    // A failed ASSERT leaves only this helper; the calling test runs on.
    void open_new() {
        ASSERT_EQ(COPEN(&n_, new_.c_str()), 0);
        nol::TreeReport r = nol::check_structure(&n_);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
    }
    // Reads what the last call put into buf_, so it must come before the next read; `len` must not
    // be negative.
    std::string text(int16_t len) const { return std::string(reinterpret_cast<const char*>(buf_), static_cast<size_t>(len)); }

    std::string old_, new_;
    IDXFILE n_{};
    uint8_t buf_[2048] = {};
};

TEST_F(Convert, StringKeysPiecesAndTheRecordCounterCarryOver) {
    OldFile f(500);
    const std::string long_a(200, 'p'), long_b(90, 'q');
    // "b" stands before "a" to show that the conversion sorts, and "run" continues two slots
    // later, past an interior node.
    f.node(0, {{1, "b", 2, 0x80, "bee"}, {1, "a", -7, 0x80, "ay"}, {2, "run", 9, 0x00, long_a}});
    f.node(1, {{1, "interior", 1, 0x80, "never copied"}});  // skipped whatever it holds
    f.node(0, {{2, "run", 9, 0x81, long_b}, {5, "", 3, 0x80, ""}});
    f.write(old_);
    ASSERT_EQ(CCONVERT(old_.c_str(), new_.c_str()), 0);

    open_new();
    EXPECT_EQ(n_.byteorder[0], 1);
    // The earlier layout has only NUL-terminated keys, so every key number becomes a string key,
    // even those without entries.
    for (int k = 1; k <= KR_MAXKEYNUM; ++k) EXPECT_EQ(n_.keytype[k], KT_STRING) << k;
    ASSERT_EQ(CFIRST(&n_, 1, buf_, sizeof buf_), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(n_.curkeybuf), "a");
    EXPECT_EQ(n_.reqrcval, -7);
    EXPECT_EQ(text(n_.reqdatalen), "ay");
    ASSERT_EQ(CNEXT(&n_, 1, buf_, sizeof buf_), 0);
    EXPECT_EQ(text(n_.reqdatalen), "bee");
    EXPECT_EQ(CFIND(&n_, 1, "interior", 1, buf_, sizeof buf_), KR_NOTFOUND);
    ASSERT_EQ(CFIND(&n_, 2, "run", 9, buf_, sizeof buf_), 0);
    EXPECT_EQ(text(n_.reqdatalen), long_a + long_b);
    EXPECT_EQ(CFIND(&n_, 5, "", 3, buf_, sizeof buf_), 0);
    // The counter is handed out as stored: the first new record number is 500, not 501.
    ASSERT_EQ(CNEXTREC(&n_), 0);
    EXPECT_EQ(n_.reqrcval, 500);
}

TEST_F(Convert, ADamagedNodeStopsAtItsFaultAndLaterNodesAreConverted) {
    OldFile f(1);
    // Key number 31 is the fault: "a" before it is kept, while "c" is lost although its own bytes
    // are sound.
    f.node(0, {{1, "a", 1, 0x80, "a"}, {31, "bad", 2, 0x80, ""}, {1, "c", 3, 0x80, "c"}});
    f.node(0, {{1, "d", 4, 0x80, "d"}}, 151);  // more entries than a node holds
    f.node(0, {{1, "e", 5, 0x80, "e"}});
    f.write(old_);
    nol::CopyStats stats;
    EXPECT_EQ(nol::convert_file(old_.c_str(), new_.c_str(), &stats), KR_DAMAGED);
    EXPECT_EQ(stats.bad_leaves, 2);
    // Only "a" and "e" get across; the node with the impossible count gives nothing, not even its
    // well-formed "d".
    EXPECT_EQ(stats.entries, 2);
    open_new();
    EXPECT_EQ(CFIND(&n_, 1, "a", 1, buf_, sizeof buf_), 0);
    // The result is 2 here, where "interior" above gave KR_NOTFOUND: "e" still follows under key
    // number 1, while nothing followed "interior".
    EXPECT_EQ(CFIND(&n_, 1, "c", 3, buf_, sizeof buf_), 2);
    EXPECT_EQ(CFIND(&n_, 1, "d", 4, buf_, sizeof buf_), 2);
    EXPECT_EQ(CFIND(&n_, 1, "e", 5, buf_, sizeof buf_), 0);
}

TEST_F(Convert, AnUnreadableOldFileCreatesNothingAndANewNameMustBeNew) {
    EXPECT_EQ(CCONVERT(path("missing").c_str(), new_.c_str()), KR_OLDFILE);
    std::ofstream(old_, std::ios::binary) << "short";
    EXPECT_EQ(CCONVERT(old_.c_str(), new_.c_str()), KR_OLDFILE);
    EXPECT_FALSE(std::filesystem::exists(new_));
    // A header block without nodes is enough of an old file, so the existing new name is the one
    // reason left to refuse.
    OldFile(1).write(old_);
    std::ofstream(new_) << "keep";
    EXPECT_EQ(CCONVERT(old_.c_str(), new_.c_str()), KR_NEWFILE);
    EXPECT_EQ(nol::test::read_file(new_), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(ConvertParts, EntryFieldsAndNumbersOfTheEarlierLayout) {
    // entlen, key number 3, "ab\0", record value 0x01020304, data byte, "xyz"
    const uint8_t e[] = {12, 3, 'a', 'b', 0, 4, 3, 2, 1, 0x81, 'x', 'y', 'z'};
    // These two take the entry from its key number on, past the length byte; CONVGOODATA needs the
    // length as well: 12 less 1 + 3 + 4 + 1 leaves 3 data bytes.
    EXPECT_EQ(CONVGTKREC(e + 1), 0x01020304);
    EXPECT_EQ(CONVGTDBYTE(e + 1), 0x81);
    EXPECT_EQ(CONVGOODATA(e), 3);
    EXPECT_EQ(CONVISINTEL(), 1);
    EXPECT_EQ(CVINTOS(0x1234), 0x1234);
    EXPECT_EQ(CVINTOL(0x12345678), 0x12345678);
}

}  // namespace
