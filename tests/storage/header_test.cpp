// The header image on disk in both byte orders, the counter, and the
// statuses of every failing disk step.
#include <noldb3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage/header.h"
#include "storage/library.h"
#include "test_support.h"

namespace {

using nol::os::seam::Fault;
using nol::os::seam::Op;

// Each marker is the long value 1 as it lies in a file of that byte order.
constexpr uint8_t kLow[4] = {1, 0, 0, 0};
constexpr uint8_t kHigh[4] = {0, 0, 0, 1};

std::vector<uint8_t> read_file(const std::string& name) {
    // A file that can't be opened gives an empty vector, so callers check the size before they
    // compare bytes.
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes a new file's header must hold, built independently of the
// library: every non-zero long of a new header at its offset.
std::array<uint8_t, KR_HDRLEN> expected_new_header(bool high_first) {
    // The image starts as all zeros, so any offset not set below is expected to be zero on disk.
    std::array<uint8_t, KR_HDRLEN> img{};
    auto put = [&](size_t off, int32_t v) {
        // The unsigned copy gives well-defined shifts for negative values. Byte i counts from the
        // low end: the value 1 at 512 sets byte 512 in a low-first file and byte 515 in a
        // high-first one.
        auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) {
            uint8_t b = static_cast<uint8_t>(u >> (8 * i));
            img[off + (high_first ? 3 - i : i)] = b;
        }
    };
    put(512, 1);  // updcount
    put(516, 'V');
    put(520, 1);  // byte-order marker
    put(528, 'A');
    put(532, 'L');
    put(536, 'I');
    put(540, 1);  // levels
    put(544, 'D');
    put(548, 1);  // nextnde
    put(552, 'A');
    put(556, 1);  // nextrec
    put(560, 'T');
    put(568, '1');
    put(572, -1);  // freenode
    // A single byte at 634, the same in both orders, so it doesn't go through put.
    img[604 + 30] = 2;  // key number 30
    return img;
}

class HeaderTest : public nol::test::TempDir {
protected:
    // A handle on a fresh file in the given order, open read-write.
    void open_new(const uint8_t* marker) {
        // This wipes fd too, so a file still open in h_ would lose its descriptor. Tests that call
        // open_new in a loop close the handle at the end of each pass.
        std::memset(&h_, 0, sizeof h_);
        std::memcpy(h_.byteorder, marker, 4);
        file_ = path("h.idx");
        ASSERT_GE(MEXLCREATE(&h_, file_.c_str()), 0);
    }
    void TearDown() override {
        if (h_.fd >= 0) MEXLCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    IDXHEADER new_header(const uint8_t* marker) {
        IDXHEADER hdr;
        // The marker goes in before CRTNWHDR because hdr is uninitialised at this point.
        std::memcpy(hdr.byteorder, marker, 4);
        CRTNWHDR(&hdr);
        return hdr;
    }

    IDXFILE h_{};
    std::string file_;
};

TEST_F(HeaderTest, NewHeaderBytesMatchInBothOrders) {
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high byte first" : "low byte first");
        const uint8_t* marker = high ? kHigh : kLow;
        open_new(marker);
        IDXHEADER hdr = new_header(marker);
        // HDRWRTE takes the header by pointer and could leave it in file order, so a copy is kept
        // to compare with afterwards.
        const IDXHEADER before = hdr;
        ASSERT_EQ(HDRWRTE(&h_, &hdr), 0);
        EXPECT_EQ(std::memcmp(&hdr, &before, sizeof hdr), 0) << "image must come back native";

        auto bytes = read_file(file_);
        ASSERT_EQ(bytes.size(), size_t{KR_HDRLEN});
        auto want = expected_new_header(high);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));

        IDXHEADER back{};
        ASSERT_EQ(HDRREAD(&h_, &back), 0);
        EXPECT_EQ(std::memcmp(&back, &before, sizeof back), 0);
        MEXLCLOSE(&h_);
    }
}

TEST_F(HeaderTest, ForeignBlocksAreRefused) {
    struct Case {
        const char* what;
        void (*damage)(std::array<uint8_t, KR_HDRLEN>&);
    };
    // Each case damages one thing in a valid low-first header. Setting byte 531 turns the 'A' at
    // 528 into 0x01000041, which a check of the low byte alone would let through. Setting byte 521
    // makes the marker 1,1,0,0. The flipped marker is valid in itself but contradicts the order of
    // the handle and of the other fields.
    const Case cases[] = {
        {"zero block", [](auto& b) { b.fill(0); }},
        {"signature letter changed", [](auto& b) { b[544] = 'X'; }},
        {"signature high bits set", [](auto& b) { b[531] = 1; }},
        {"marker of neither form", [](auto& b) { b[521] = 1; }},
        {"order flipped", [](auto& b) { std::reverse(b.begin() + 520, b.begin() + 524); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_new(kLow);
        auto bytes = expected_new_header(false);
        c.damage(bytes);
        // KRWRITE puts the bytes on disk unchanged, so the damage doesn't pass through the header
        // code first.
        ASSERT_EQ(KRWRITE(&h_, bytes.data(), KR_HDRLEN), 0);
        IDXHEADER hdr;
        EXPECT_EQ(HDRREAD(&h_, &hdr), KR_BADHEADER);
        EXPECT_EQ(nol::g_diskstatus, KR_BADHEADER);
        MEXLCLOSE(&h_);
    }
}

TEST_F(HeaderTest, UpdateCounterCountsAndSkipsZero) {
    for (const uint8_t* marker : {kLow, kHigh}) {
        open_new(marker);
        IDXHEADER hdr = new_header(marker);
        // HDRUPDTE takes only the handle, so the header fields must be loaded into it first.
        SETFILE(&h_, &hdr);
        struct Step {
            int32_t lastupd, written;
        };
        // Adding 1 to -1 would give 0, which UPDREAD returns when it can't read the counter, so
        // the count goes on to 1. The largest positive value wraps to INT32_MIN, and counting
        // continues through the negative numbers.
        for (Step s : {Step{0, 1}, Step{41, 42}, Step{-1, 1}, Step{0x7FFFFFFF, INT32_MIN}}) {
            h_.lastupd = s.lastupd;
            h_.hdrdirty = 1;
            ASSERT_EQ(HDRUPDTE(&h_), 0);
            EXPECT_EQ(h_.lastupd, s.written);
            EXPECT_EQ(h_.hdrdirty, 0);
            EXPECT_EQ(UPDREAD(&h_), s.written);
        }
        MEXLCLOSE(&h_);
    }
}

TEST_F(HeaderTest, HandleCopyKeepsFieldsAndJudgesCustomLength) {
    open_new(kHigh);
    IDXHEADER hdr = new_header(kHigh);
    hdr.rootnde = 7;
    // 0x10003 is 65539, and its low 16 bits are 3.
    hdr.levels = 0x10003;  // the handle keeps the low 16 bits
    hdr.nextnde = 9;
    hdr.nextrec = 1234;
    hdr.nodecount = 12;
    hdr.freenode = 4;
    hdr.datacount = -5;
    hdr.usercount = 99;
    hdr.keytype[3] = 5;
    std::memcpy(hdr.custom, "hello world", 11);
    // The length is shorter than the text on purpose: only "hello" may reach the handle, and "
    // world" must stay behind.
    hdr.customlen = 5;
    h_.hdrdirty = 1;
    SETFILE(&h_, &hdr);
    EXPECT_EQ(h_.levels, 3);
    EXPECT_EQ(h_.customlen, 5);
    EXPECT_EQ(std::memcmp(h_.custom, "hello", 5), 0);
    EXPECT_EQ(h_.hdrdirty, 0);
    EXPECT_EQ(h_.byteorder[3], 1);

    IDXHEADER out{};
    SETHDR(&h_, &out);
    EXPECT_EQ(CHKHDR(&out), 0);
    EXPECT_EQ(out.levels, 3);
    // levels is left out of this list because the handle shortened it, so it can't equal
    // hdr.levels.
    for (auto field : {&IDXHEADER::rootnde, &IDXHEADER::nextnde, &IDXHEADER::nextrec,
                       &IDXHEADER::nodecount, &IDXHEADER::freenode, &IDXHEADER::datacount,
                       &IDXHEADER::usercount, &IDXHEADER::customlen})
        EXPECT_EQ(out.*field, hdr.*field);
    EXPECT_EQ(std::memcmp(out.keytype, hdr.keytype, 32), 0);
    EXPECT_EQ(std::memcmp(out.custom, "hello", 5), 0);
    EXPECT_EQ(out.custom[5], 0) << "custom bytes beyond customlen are not copied";

    for (int32_t bad : {600, -1, 0}) {
        // The handle still holds "hello" from the first SETFILE, and hdr.custom starts with the
        // same letters. Without the 0xAA fill, a wrong copy would go unnoticed.
        std::memset(h_.custom, 0xAA, sizeof h_.custom);
        hdr.customlen = bad;
        SETFILE(&h_, &hdr);
        EXPECT_EQ(h_.customlen, 0) << bad;
        EXPECT_EQ(h_.custom[0], 0xAA) << "no custom bytes copied for " << bad;
    }
}

// Each failing step of the header I/O gives its own status, raised by a
// real fault of the platform rather than a made-up value.
TEST_F(HeaderTest, DiskStepFailuresReportTheirStatus) {
    struct Case {
        const char* what;
        bool write;
        Op op;
        Fault fault;
        int16_t want;
    };
    // The status depends on the direction as well as the fault. A refused seek is KR_SEEKFAIL for
    // a read but KR_WRITEFAIL for a write. Both read faults give KR_SHORTREAD, while a short write
    // means a full disk and a refused one a failed write.
    const Case cases[] = {
        {"read: seek elsewhere", false, Op::Seek, Fault::Short, KR_SEEKFAIL},
        {"read: seek refused", false, Op::Seek, Fault::Fail, KR_SEEKFAIL},
        {"read: short", false, Op::Read, Fault::Short, KR_SHORTREAD},
        {"read: refused", false, Op::Read, Fault::Fail, KR_SHORTREAD},
        {"write: seek refused", true, Op::Seek, Fault::Fail, KR_WRITEFAIL},
        {"write: refused", true, Op::Write, Fault::Fail, KR_WRITEFAIL},
        {"write: short", true, Op::Write, Fault::Short, KR_DISKFULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_new(kHigh);
        IDXHEADER hdr = new_header(kHigh);
        // A good header goes to disk before the fault is armed. The read cases then have a
        // complete block to read, and the count of 1 refers to the first such operation of the
        // call under test.
        ASSERT_EQ(HDRWRTE(&h_, &hdr), 0);
        const IDXHEADER before = hdr;
        nol::os::seam::fail_nth(c.op, 1, c.fault);
        int16_t rc = c.write ? HDRWRTE(&h_, &hdr) : HDRREAD(&h_, &hdr);
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(nol::g_diskstatus, c.want);
        if (c.write) {
            EXPECT_EQ(std::memcmp(&hdr, &before, sizeof hdr), 0);
        }
        // The seam's state is shared by the whole process, so it is cleared before the close and
        // the next case.
        nol::os::seam::reset();
        MEXLCLOSE(&h_);
    }
}

TEST_F(HeaderTest, FullFileSystemFailsTheWriteAndKeepsTheDirtyFlag) {
    open_new(kLow);
    IDXHEADER hdr = new_header(kLow);
    SETFILE(&h_, &hdr);
    h_.hdrdirty = 1;
    // The header reaches beyond offset 600, since its key type bytes alone run past it, so the
    // write can't complete. The flag must stay set because the change is not yet on disk.
    nol::os::seam::set_disk_limit(600);
    EXPECT_EQ(HDRUPDTE(&h_), KR_DISKFULL);
    EXPECT_EQ(h_.hdrdirty, 1);
}

TEST_F(HeaderTest, UnreadableCounterReadsAsZero) {
    open_new(kLow);
    EXPECT_EQ(UPDREAD(&h_), 0) << "empty file";
    IDXHEADER hdr = new_header(kLow);
    ASSERT_EQ(HDRWRTE(&h_, &hdr), 0);
    // HDRWRTE stores the counter as it stands in the header, so a new one reads as 1.
    EXPECT_EQ(UPDREAD(&h_), 1);
    nol::os::seam::fail_nth(Op::Read, 1, Fault::Short);
    EXPECT_EQ(UPDREAD(&h_), 0);
    // The result 0 doesn't tell why the read failed; g_diskstatus does.
    EXPECT_EQ(nol::g_diskstatus, KR_SHORTREAD);
    nol::os::seam::fail_nth(Op::Seek, 1, Fault::Short);
    EXPECT_EQ(UPDREAD(&h_), 0);
    EXPECT_EQ(nol::g_diskstatus, KR_SEEKFAIL);
}

TEST(ByteOrder, ScalarsSwapOnlyForHighFirstFiles) {
    EXPECT_EQ(INTELTOS(0x1234, kLow), 0x1234);
    EXPECT_EQ(STOINTEL(0x1234, kHigh), 0x3412);
    // -2 is 0xFFFE and swaps to 0xFEFF, which is -257, so the way back has to cope with a sign in
    // both forms. INT32_MIN below swaps to 0x00000080, which is 128.
    EXPECT_EQ(INTELTOS(STOINTEL(-2, kHigh), kHigh), -2);
    EXPECT_EQ(FINTELTOL(0x01020304, kLow), 0x01020304);
    EXPECT_EQ(LTOINTEL(0x01020304, kHigh), 0x04030201);
    EXPECT_EQ(FINTELTOL(LTOINTEL(INT32_MIN, kHigh), kHigh), INT32_MIN);
}

}  // namespace
