// The handle's validity markers and the file layer under it.
#include <noldb3.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "storage/handle.h"
#include "test_support.h"

namespace {

using nol::os::seam::Fault;
using nol::os::seam::Op;

// A zeroed handle has no markers set, so it reads as 'I' rather than closed. The numbers 79 and 67
// are the character codes of 'O' and 'C', which pins the exact values callers compare with.
// check_open accepts the open state and answers KR_NOTOPEN for a closed handle.
TEST(Handle, MarkersTellInvalidOpenAndClosed) {
    IDXFILE h;
    std::memset(&h, 0, sizeof h);
    EXPECT_EQ(CHECKPSP(&h), 'I');
    SETPSP(&h, 'O');
    EXPECT_EQ(CHECKPSP(&h), 79);
    EXPECT_EQ(nol::check_open(&h), 0);
    SETPSP(&h, 'C');
    EXPECT_EQ(CHECKPSP(&h), 67);
    EXPECT_EQ(nol::check_open(&h), KR_NOTOPEN);
    SETPSP(&h, 'X');
    EXPECT_EQ(CHECKPSP(&h), 'I') << "a state other than O or C is invalid";
}

TEST(Handle, OverwritingAnyMarkerMakesTheHandleInvalid) {
    const size_t markers[] = {
        offsetof(IDXFILE, vmark0), offsetof(IDXFILE, vmark1), offsetof(IDXFILE, vmark2),
        offsetof(IDXFILE, vmark3), offsetof(IDXFILE, vmark4), offsetof(IDXFILE, vmark5),
        offsetof(IDXFILE, vmark6), offsetof(IDXFILE, vmark7),
    };
    // Each pass starts from a fresh handle marked open and zeroes a single byte, so the marker
    // under test is the one difference. This proves that CHECKPSP looks at all eight markers and
    // not just the first.
    for (size_t off : markers) {
        IDXFILE h{};
        SETPSP(&h, 'O');
        reinterpret_cast<char*>(&h)[off] = 0;
        EXPECT_EQ(CHECKPSP(&h), 'I') << "marker at " << off;
        EXPECT_EQ(nol::check_open(&h), KR_NOTOPEN);
    }
}

TEST(Handle, StatusTextsAndNotice) {
    EXPECT_STREQ(KRSTATUSTEXT(KR_NOTOPEN), "handle not open");
    EXPECT_STREQ(KRSTATUSTEXT(KR_DISKFULL), "disk full");
    EXPECT_STREQ(KRSTATUSTEXT(12345), "unknown status code");
    EXPECT_NE(std::strstr(KEFACOPYRIGHT(), "NOLDB3"), nullptr);
}

class FileLayer : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        // Zeroing leaves fd at 0, which is a valid descriptor, so fd must be set to -1 afterwards.
        // Otherwise TearDown would close a file that the test never opened.
        std::memset(&h_, 0, sizeof h_);
        h_.fd = -1;
        file_ = path("f.idx");
    }
    void TearDown() override {
        if (h_.fd >= 0) MEXLCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    // Seeking by 0 from the current place reports the offset without moving it.
    int64_t position() { return nol::os::seek(h_.fd, 0, nol::os::Whence::Current); }

    IDXFILE h_;
    std::string file_;
};

TEST_F(FileLayer, SeekReachesBasePlusNumberTimesSize) {
    ASSERT_GE(MEXLCREATE(&h_, file_.c_str()), 0);
    // The arguments are number, size and base. A size of 0 counts as 1, which makes the number a
    // plain byte offset: 100 + 5 = 105.
    EXPECT_EQ(FILESEEK(&h_, 5, 0, 100), 0);
    EXPECT_EQ(position(), 105);
    EXPECT_EQ(FILESEEK(&h_, 3, 1024, 1024), 0);
    EXPECT_EQ(position(), 1024 + 3 * 1024);
    // The target is 1024 + 2147483647 * 1024 = 2199023255552, so the product must be formed in 64
    // bits; 32-bit arithmetic would wrap.
    EXPECT_EQ(FILESEEK(&h_, 0x7FFFFFFF, 1024, 1024), 0) << "node numbers past 2 GB";
    EXPECT_EQ(position(), 1024 + int64_t{0x7FFFFFFF} * 1024);
    // The target is 1 - 2 = -1, before the start of the file.
    EXPECT_EQ(FILESEEK(&h_, -2, 0, 1), KR_SEEKFAIL);
    nol::os::seam::fail_nth(Op::Seek, 1, Fault::Short);
    EXPECT_EQ(FILESEEK(&h_, 1, 1024, 1024), KR_SEEKFAIL);
}

TEST_F(FileLayer, ReadAndWriteStatuses) {
    ASSERT_GE(MEXLCREATE(&h_, file_.c_str()), 0);
    // Nine letters and the closing zero fill the ten bytes. Six bytes read from offset 4 therefore
    // include that zero, and back can be compared as a string.
    char data[10] = "abcdefghi";
    ASSERT_EQ(KRWRITE(&h_, data, 10), 0);
    ASSERT_EQ(FILESEEK(&h_, 4, 0, 0), 0);
    char back[10];
    EXPECT_EQ(KRREAD(&h_, back, 6), 0);
    EXPECT_STREQ(back, "efghi");
    EXPECT_EQ(KRREAD(&h_, back, 1), KR_SHORTREAD) << "at the end of the file";
    ASSERT_EQ(FILESEEK(&h_, 8, 0, 0), 0);
    EXPECT_EQ(KRREAD(&h_, back, 4), KR_SHORTREAD) << "fewer bytes than asked remain";

    // Eight bytes from offset 8 would end at 16, past the limit of 12, so the write runs out of
    // room. The limit is lifted with -1 before the next write, whose refusal by the platform must
    // give KR_WRITEFAIL and not KR_DISKFULL.
    nol::os::seam::set_disk_limit(12);
    ASSERT_EQ(FILESEEK(&h_, 8, 0, 0), 0);
    EXPECT_EQ(KRWRITE(&h_, data, 8), KR_DISKFULL);
    nol::os::seam::set_disk_limit(-1);
    nol::os::seam::fail_nth(Op::Write, 1, Fault::Fail);
    EXPECT_EQ(KRWRITE(&h_, data, 8), KR_WRITEFAIL);
    EXPECT_EQ(OSBFLUSH(&h_), 0);
}

TEST_F(FileLayer, ReadOnlyOpenRefusesWrites) {
    ASSERT_GE(MEXLCREATE(&h_, file_.c_str()), 0);
    ASSERT_EQ(MEXLCLOSE(&h_), 0);
    EXPECT_EQ(h_.fd, -1);
    ASSERT_GE(MEXLOPEN(&h_, file_.c_str(), 1), 0);
    char byte = 'x';
    EXPECT_EQ(KRWRITE(&h_, &byte, 1), KR_WRITEFAIL);
}

TEST_F(FileLayer, OpenCreateCloseAndUnlink) {
    EXPECT_EQ(MEXLOPEN(&h_, file_.c_str(), 2), -1) << "missing file";
    EXPECT_EQ(h_.fd, -1);
    EXPECT_EQ(MEXLCREATE(&h_, nullptr), -1);
    EXPECT_EQ(MEXLCLOSE(&h_), -1) << "nothing open";

    // The descriptor is both returned and stored in the handle. Creating also opens the file
    // exclusively, so even a shared open through another handle fails until the close.
    int16_t fd = MEXLCREATE(&h_, file_.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(h_.fd, fd);
    IDXFILE other{};
    EXPECT_EQ(MSHROPEN(&other, file_.c_str(), 2), -1) << "an exclusive opener has it";
    ASSERT_EQ(MEXLCLOSE(&h_), 0);

    ASSERT_GE(MSHROPEN(&h_, file_.c_str(), 2), 0);
    ASSERT_GE(MSHROPEN(&other, file_.c_str(), 1), 0) << "shared opens coexist";
    IDXFILE third{};
    EXPECT_EQ(MEXLOPEN(&third, file_.c_str(), 2), -1) << "shared openers have it";
    EXPECT_EQ(MSHRCLOSE(&other), 0);
    EXPECT_EQ(MSHRCLOSE(&h_), 0);

    EXPECT_EQ(KRUNLINK(file_.c_str()), 0);
    EXPECT_EQ(KRUNLINK(file_.c_str()), -1);
}

TEST_F(FileLayer, NamesUpTo255CharactersAreAccepted) {
    std::string dir = dir_.string() + "/";
    // The limit applies to the whole path, so the padding depends on the length of the temporary
    // directory, which must itself be below 255. A directory part of 40 characters, for example,
    // gets 215 letters.
    std::string name = dir + std::string(255 - dir.size(), 'n');
    ASSERT_EQ(name.size(), 255u);
    ASSERT_GE(MEXLCREATE(&h_, name.c_str()), 0);
    ASSERT_EQ(MEXLCLOSE(&h_), 0);
    EXPECT_GE(MEXLOPEN(&h_, name.c_str(), 2), 0);
    // Another letter gives a different file, so the refusal can't come from the first file still
    // being open exclusively.
    std::string longer = dir + std::string(256 - dir.size(), 'm');
    IDXFILE other{};
    EXPECT_EQ(MEXLCREATE(&other, longer.c_str()), -1);
}

}  // namespace
