// Creating, opening and closing index files: the bytes of a new file, the
// checks of key descriptions, and the refusal of foreign or damaged files.
#include <noldb3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

#include "multiuser/lockbytes.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A name that cannot be opened gives the same empty vector as an empty file, because the iterator
// over a failed stream is at its end from the start.
Bytes read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream's destructor flushes and closes it, so the bytes can
// be read back by name once this returns.
void write_file(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds the value from its lowest byte up, whichever end is stored first: bytes 00 00 10 00 give
// 0x1000 with high_first and 0x00100000 without. Each byte is widened to uint32_t before the
// shift, since shifting a promoted int by 24 could reach the sign bit.
uint32_t get32(const Bytes& b, size_t off, bool high_first) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{b[off + (high_first ? 3 - i : i)]} << (8 * i);
    return v;
}
uint16_t get16(const Bytes& b, size_t off, bool high_first) {
    return static_cast<uint16_t>(high_first ? (b[off] << 8) | b[off + 1]
                                            : b[off] | (b[off + 1] << 8));
}
void put32(Bytes& b, size_t off, uint32_t v) {  // low byte first
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

class OpenClose : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("t.idx");
    }
    void TearDown() override {
        // This also runs after a failed ASSERT has left a test early with h_ open. Only h_ is
        // covered, so a test that opens a handle of its own must close it itself.
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::forget_system_version();
        nol::test::TempDir::TearDown();
    }
    // A closed, sound file whose bytes the test may then damage.
    Bytes make_file() {
        // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
        // cannot be used in a function that returns Bytes.
        EXPECT_EQ(CCREATE(&h_, file_.c_str()), 0);
        EXPECT_EQ(MCLOSE(&h_), 0);
        return read_file(file_);
    }

    IDXFILE h_{};
    std::string file_;
};

TEST_F(OpenClose, NewFileHoldsHeaderAndThreeNodeSlots) {
    for (int16_t order : {1, 2}) {
        SCOPED_TRACE(order);
        const bool high = order == 2;
        // The second pass reuses the name, and creating refuses a name that exists, so the first
        // pass's file has to go. On the first pass there is nothing to remove and the result is
        // ignored.
        KRUNLINK(file_.c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', order, nullptr), 0);
        EXPECT_EQ(CHECKPSP(&h_), 'O');
        ASSERT_EQ(MCLOSE(&h_), 0);
        Bytes b = read_file(file_);
        // 1024 bytes of header block plus three node slots of 1024 each. This must be an ASSERT
        // because the reads below index b without a bounds check.
        ASSERT_EQ(b.size(), 4096u);

        struct Field {
            size_t off;
            int32_t value;
        };
        // Each field is a 32-bit word in the file's byte order, so 'V' sits in byte 516 of the
        // low-first file and in byte 519 of the high-first one. The cast lets -1 compare equal to
        // 0xFFFFFFFF.
        for (Field f : {Field{512, 1}, Field{516, 'V'}, Field{520, 1}, Field{524, 0},
                        Field{540, 1}, Field{548, 1}, Field{556, 1}, Field{564, 3},
                        Field{568, '1'}, Field{572, -1}, Field{584, 0}})
            EXPECT_EQ(get32(b, f.off, high), static_cast<uint32_t>(f.value)) << "offset " << f.off;
        // A single byte, so its offset is the same in both byte orders.
        EXPECT_EQ(b[604 + 30], 2);
        for (size_t i = 636; i < 1024; ++i) ASSERT_EQ(b[i], 0) << "block 0 tail " << i;

        // Node 0: an empty root leaf.
        EXPECT_EQ(get32(b, 1024 + 0, high), 0u);
        EXPECT_EQ(get32(b, 1024 + 4, high), 0xFFFFFFFFu);
        EXPECT_EQ(get32(b, 1024 + 8, high), 0xFFFFFFFFu);
        EXPECT_EQ(get16(b, 1024 + 12, high), 0);
        EXPECT_EQ(get16(b, 1024 + 14, high), 0);
        // The free space in the node: 1024 bytes less the 18 in front of it is 1006.
        EXPECT_EQ(get16(b, 1024 + 16, high), 1006);
        // Runs on past node 0 to the end of the file, so the other two slots must be entirely zero
        // as well.
        for (size_t i = 1024 + 18; i < 4096; ++i) ASSERT_EQ(b[i], 0) << "offset " << i;
    }
}

// Order 3 must match order 1 byte for byte, which holds on a machine that stores the low byte
// first. The two files are also created in different modes, so the mode must leave no trace in the
// bytes.
TEST_F(OpenClose, MachineOrderGivesTheLowFirstFile) {
    ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', 1, nullptr), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    Bytes one = read_file(file_);
    std::string other = path("three.idx");
    ASSERT_EQ(BCREATE(&h_, other.c_str(), 'S', 3, nullptr), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(read_file(other), one);
}

TEST_F(OpenClose, CreateNeverTouchesAnExistingName) {
    write_file(file_, {'k', 'e', 'e', 'p'});
    EXPECT_EQ(CCREATE(&h_, file_.c_str()), KR_EXISTS);
    IDXFILE holder{};
    ASSERT_GE(MSHROPEN(&holder, file_.c_str(), 2), 0);  // in use by another opener
    EXPECT_EQ(CCREATE(&h_, file_.c_str()), KR_EXISTS);
    MSHRCLOSE(&holder);
    EXPECT_EQ(read_file(file_), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST_F(OpenClose, BadCreateArgumentsLeaveNoFile) {
    const KEYDESC key26[] = {{26, 0, nullptr}, {0, 0, nullptr}};
    const KEYDESC type21[] = {{3, 21, nullptr}, {0, 0, nullptr}};
    struct Case {
        int16_t order;
        const KEYDESC* list;
        int16_t want;
    };
    for (Case c : {Case{0, nullptr, KR_BYTEORDER}, Case{4, nullptr, KR_BYTEORDER},
                   Case{1, key26, KR_KEYNUMRANGE}, Case{1, type21, KR_KEYTYPE}}) {
        EXPECT_EQ(BCREATE(&h_, file_.c_str(), 'E', c.order, c.list), c.want);
        EXPECT_NE(CHECKPSP(&h_), 'O');
        struct stat st;
        EXPECT_NE(::stat(file_.c_str(), &st), 0) << "file left behind for " << c.want;
    }
}

TEST_F(OpenClose, KeyDescriptionsAreCheckedAgainstTheFile) {
    const SEGDESC segs[] = {{0, 1, 0, 0, {}}, {3, 0, 0, 1, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    const KEYDESC create_list[] = {{5, KT_COUNTED, nullptr}, {8, KT_SEGMENTED, segs},
                                   {25, KT_LONG, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', 1, create_list), 0);
    EXPECT_EQ(h_.keytype[5], KT_COUNTED);
    // Compares addresses, not contents: the handle keeps the caller's pointer, so a segment list
    // must stay alive while the handle is using it.
    EXPECT_EQ(h_.keysegs[8], segs);
    ASSERT_EQ(MCLOSE(&h_), 0);

    // With the end marker pushed below, the list has 245 entries. Each segment has values that are
    // accepted elsewhere, which leaves the count as the reason for refusal.
    std::vector<SEGDESC> too_many(244, SEGDESC{0, 0, 0, 0, {}});
    too_many.push_back({KR_SEGEND, 0, 0, 0, {}});
    const SEGDESC empty[] = {{KR_SEGEND, 0, 0, 0, {}}};
    const SEGDESC bad_type[] = {{21, 0, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    const KEYDESC wrong_type[] = {{5, KT_STRING, nullptr}, {0, 0, nullptr}};
    // Key number 26 alone would give KR_KEYNUMRANGE. Checking goes on to the next entry, whose
    // type 21 gives KR_KEYTYPE, and the later code is the one returned.
    const KEYDESC last_error[] = {{26, 0, nullptr}, {6, 21, nullptr}, {0, 0, nullptr}};
    const KEYDESC empty_segs[] = {{8, KT_SEGMENTED, empty}, {0, 0, nullptr}};
    const KEYDESC bad_segs[] = {{8, KT_SEGMENTED, bad_type}, {0, 0, nullptr}};
    const KEYDESC long_segs[] = {{8, KT_SEGMENTED, too_many.data()}, {0, 0, nullptr}};
    struct Case {
        const char* what;
        const KEYDESC* list;
        int16_t want;
    };
    // The three segment cases also leave out key 5, which the file has typed, yet the fault in the
    // segment list decides the result. A refused open leaves h_ closed, so the next case can use
    // it again without cleaning up.
    for (Case c : {Case{"no list, key 5 typed", nullptr, KR_KEYTYPE},
                   Case{"type differs", wrong_type, KR_KEYTYPE},
                   Case{"last fault counts", last_error, KR_KEYTYPE},
                   Case{"empty segment list", empty_segs, KR_SEGLIST},
                   Case{"segment type 21", bad_segs, KR_SEGLIST},
                   Case{"244 segments", long_segs, KR_SEGLIST}}) {
        EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, c.list), c.want) << c.what;
        EXPECT_EQ(h_.status, c.want);
        EXPECT_EQ(CHECKPSP(&h_), 'C') << c.what;
    }
    // Key 25 was typed when the file was created but is left out here, and the open still
    // succeeds.
    const KEYDESC k5[] = {{5, KT_COUNTED, nullptr}, {8, KT_SEGMENTED, segs}, {0, 0, nullptr}};
    EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'S', 1, k5), 0);
    EXPECT_EQ(h_.keysegs[8], segs);
    ASSERT_EQ(MCLOSE(&h_), 0);

    // Without a list, key number 25 is not looked at.
    const KEYDESC only25[] = {{25, KT_LONG, nullptr}, {0, 0, nullptr}};
    std::string other = path("k25.idx");
    ASSERT_EQ(BCREATE(&h_, other.c_str(), 'E', 1, only25), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(COPEN(&h_, other.c_str()), 0);
}

TEST_F(OpenClose, OpenSetsModesAndCloseNeedsAnOpenHandle) {
    IDXFILE never{};
    EXPECT_EQ(MCLOSE(&never), KR_NOTOPEN);
    make_file();
    EXPECT_EQ(MCLOSE(&h_), KR_NOTOPEN) << "already closed";

    struct Case {
        char asked;
        nol::os::Version version;
        char mode;
        int16_t filemode;
    };
    // The last row asks for sharing on version 3.0 and gets exclusive mode instead, with file mode
    // 3 and no share slot (-1).
    for (Case c : {Case{'E', {7, 10}, 'E', 3}, Case{'S', {7, 10}, 'S', 1},
                   Case{'S', {3, 0}, 'E', 3}}) {
        nol::os::seam::set_version(c.version);
        // Has to follow set_version, so that the open below works from the version just set and
        // not from one remembered earlier.
        nol::forget_system_version();
        ASSERT_EQ(BOPEN(&h_, file_.c_str(), c.asked, 2, nullptr), 0);
        EXPECT_EQ(h_.openmode, c.mode);
        EXPECT_EQ(h_.filemode, c.filemode);
        EXPECT_EQ(h_.dlistcheck, 1);
        EXPECT_EQ(h_.recreuse, 1);
        // Slot 0 is expected because no other shared handle is open at this point.
        EXPECT_EQ(h_.shrslot, c.mode == 'S' ? 0 : -1);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

TEST_F(OpenClose, ForeignAndDamagedFilesAreRefused) {
    const Bytes sound = make_file();
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one gets
        // the sound bytes as its argument and damages a copy, so the cases do not add up.
        Bytes (*make)(const Bytes&);
    };
    const Case cases[] = {
        {"empty file", [](const Bytes&) { return Bytes{}; }},
        {"shorter than block 0", [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 700); }},
        {"random bytes",
         [](const Bytes&) {
             Bytes r(4096);
             uint32_t x = 12345;
             // A fixed seed gives the same bytes on every run. The uint32_t product wraps by
             // definition, and bits 16 to 23 of each step are kept.
             for (auto& c : r) c = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
             return r;
         }},
        {"wrong signature", [](const Bytes& b) { Bytes d = b; d[516] = 'W'; return d; }},
        {"bad marker", [](const Bytes& b) { Bytes d = b; d[522] = 7; return d; }},
        {"node slots beyond the file", [](const Bytes& b) { Bytes d = b; put32(d, 564, 9); return d; }},
        {"root beyond next node", [](const Bytes& b) { Bytes d = b; put32(d, 524, 5); return d; }},
        {"no levels", [](const Bytes& b) { Bytes d = b; put32(d, 540, 0); return d; }},
        {"too many levels", [](const Bytes& b) { Bytes d = b; put32(d, 540, 40); return d; }},
        {"free list beyond the nodes", [](const Bytes& b) { Bytes d = b; put32(d, 572, 77); return d; }},
        {"negative next node", [](const Bytes& b) { Bytes d = b; put32(d, 548, 0xFFFFFFF0u); return d; }},
    };
    for (const auto& c : cases) {
        for (char mode : {'E', 'S'}) {
            SCOPED_TRACE(std::string(c.what) + " mode " + mode);
            // Written afresh for each mode, so the second open does not depend on what the first
            // did to the file.
            write_file(file_, c.make(sound));
            int16_t rc = BOPEN(&h_, file_.c_str(), mode, 2, nullptr);
            EXPECT_LT(rc, 0);
            EXPECT_NE(CHECKPSP(&h_), 'O');
            // TearDown closes h_ only when it counts as open, so a refused open has to release its
            // descriptor itself.
            EXPECT_EQ(h_.fd, -1) << "file left open";
        }
    }
    IDXFILE fresh{};
    EXPECT_EQ(COPEN(&fresh, dir_.c_str()), -1) << "a directory";
    EXPECT_EQ(COPEN(&fresh, path("missing.idx").c_str()), -1);
}

TEST_F(OpenClose, MarkerWordsGuardInterruptedWrites) {
    Bytes b = make_file();
    Bytes cut = b;
    // Bytes BD 33 are the 16-bit word 0x33BD. At offset 1010 it makes both modes refuse the file;
    // at 1020, further down, a shared open succeeds and clears it.
    cut[1010] = 0xBD;  // write-in-progress word, low byte first
    cut[1011] = 0x33;
    write_file(file_, cut);
    EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, nullptr), KR_INTERRUPTED);
    EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'S', 2, nullptr), KR_INTERRUPTED);

    Bytes committing = b;
    committing[1020] = 0xBD;  // disk-update word of a program that died
    committing[1021] = 0x33;
    write_file(file_, committing);
    // Starts the count again, so that the reads checked below belong to this open alone.
    nol::os::seam::reset();
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'S', 2, nullptr), 0);
    // The open keeps reading for at least 5000 calls before it goes ahead, which gives a live
    // writer time to finish its update.
    EXPECT_GE(nol::os::seam::calls(nol::os::seam::Op::Read), 5000);
    ASSERT_EQ(MCLOSE(&h_), 0);
    Bytes after = read_file(file_);
    EXPECT_EQ(after[1020], 0);
    EXPECT_EQ(after[1021], 0);
}

// A handle that closed with its header still marked (a read-only handle
// that issued a record number) must not write that header into the next
// file it opens.
TEST_F(OpenClose, LeftOverHeaderIsNeverWrittenIntoAnotherFile) {
    make_file();
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 1, nullptr), 0);
    EXPECT_NE(CNEXTREC(&h_), 0) << "the header cannot be written read-only";
    ASSERT_EQ(MCLOSE(&h_), 0);
    const std::string text = path("notes.txt");
    Bytes words(2000, 'w');
    write_file(text, words);
    // Must be the same h_ that failed above, since the marked header is held in the handle. The
    // text is longer than a 1024-byte header block, so a stray header write would show in the
    // comparison.
    EXPECT_LT(BOPEN(&h_, text.c_str(), 'S', 2, nullptr), 0);
    EXPECT_EQ(read_file(text), words);
}

// A shared opener counts on from the file's update counter, so a header
// it writes never brings the counter back to a value another program has
// already seen.
TEST_F(OpenClose, SharedOpenCountsOnFromTheFilesCounter) {
    make_file();
    IDXFILE other{};
    ASSERT_EQ(BOPEN(&other, file_.c_str(), 'S', 2, nullptr), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CSETCNT(&other, i), 0);
    const int32_t counter = UPDREAD(&other);
    // Makes sure the file's counter is well past the start, so a handle that began counting from a
    // low number would be caught by the next check.
    ASSERT_GT(counter, 5);
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'S', 2, nullptr), 0);
    EXPECT_EQ(h_.lastupd, counter);
    ASSERT_EQ(CSETCNT(&h_, 99), 0);
    // One update moves the counter by exactly one: if it stood at 6, it is now 7, a value the
    // other handle has not seen.
    EXPECT_EQ(UPDREAD(&h_), counter + 1);
    ASSERT_EQ(CGETCNT(&other), 0);
    // The other handle itself set only 0 to 4, so 99 can only have come from the file.
    EXPECT_EQ(other.reqrcval, 99) << "the other program sees the change";
    ASSERT_EQ(MCLOSE(&other), 0);
}

}  // namespace
