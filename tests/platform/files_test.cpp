// Files, attributes, free space and the other system services.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "noldb3.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"

namespace nol::os {
namespace {

using Files = nol::test::TempDir;
using nol::test::Child;

int64_t size_of(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? st.st_size : -1;
}

void make_file(const std::string& name, const char* content) {
    int fd = create_file(name.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content, std::strlen(content)), int32_t(std::strlen(content)));
    ASSERT_EQ(close_file(fd), 0);
}

TEST_F(Files, ReadWriteSeekRoundTrip) {
    std::string name = path("a.idx");
    int fd = create_file(name.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "0123456789", 10), 10);
    EXPECT_EQ(seek(fd, 2, Whence::Start), 2);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, 4), 4);
    EXPECT_STREQ(buf, "2345");
    EXPECT_EQ(seek(fd, 1, Whence::Current), 7);
    EXPECT_EQ(seek(fd, -2, Whence::End), 8);
    EXPECT_EQ(read(fd, buf, 5), 2) << "fewer bytes remain at the end";
    EXPECT_EQ(seek(fd, -1, Whence::Start), -1);
    EXPECT_EQ(commit(fd), 0);
    flush_all();
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(close_file(fd), -1) << "already closed";

    // An unused file is truncated by create.
    fd = create_file(name.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size_of(name), 0);
    close_file(fd);
}

// Parts that follow one another are written as that many writes would
// write them, one system call or not: the seam sees a write a part, fails
// the one armed, and logs each part as a write of its own.
TEST_F(Files, PartsAreWrittenAsTheWritesTheyStandFor) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        int32_t result;
        const char* file;  // what "....." holds after the parts went at 1
    };
    const Case cases[] = {
        {"nothing armed", [] {}, 9, ".abcdefghi"},
        {"the second part fails", [] { seam::fail_nth(seam::Op::Write, 2); }, -1, ".abc."},
        {"the second part is cut short", [] { seam::fail_nth(seam::Op::Write, 2, seam::Fault::Short); },
         4, ".abcd"},
        {"the third part's seek fails", [] { seam::fail_nth(seam::Op::Seek, 3); }, -1, ".abcdef"},
        {"the disk fills", [] { seam::set_disk_limit(6); }, 5, ".abcde"},
    };
    const Part parts[] = {{"abc", 3}, {"def", 3}, {"ghi", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seam::reset();
        const std::string name = path("parts.idx");
        int fd = create_file(name.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, ".....", 5), 5);
        c.arm();
        const int64_t writes = seam::calls(seam::Op::Write);
        EXPECT_EQ(write_parts(fd, 1, parts, 3), c.result);
        EXPECT_EQ(seam::calls(seam::Op::Write) - writes, c.result == 9 ? 3 : 2);
        seam::reset();
        char got[16] = {};
        ASSERT_EQ(seek(fd, 0, Whence::Start), 0);
        EXPECT_EQ(read(fd, got, 15), static_cast<int32_t>(std::strlen(c.file)));
        EXPECT_STREQ(got, c.file);
        EXPECT_EQ(close_file(fd), 0);
    }

    // While the seam records, each part is a write in the log.
    const std::string name = path("logged.idx");
    int fd = create_file(name.c_str());
    ASSERT_GE(fd, 0);
    seam::record_io(true);
    seam::take_io_log();
    EXPECT_EQ(write_parts(fd, 4, parts, 3), 9);
    seam::record_io(false);
    std::vector<std::pair<int64_t, std::string>> logged;
    for (const seam::IoEvent& e : seam::take_io_log())
        if (e.kind == seam::IoKind::Write)
            logged.emplace_back(e.offset, std::string(e.bytes.begin(), e.bytes.end()));
    const std::vector<std::pair<int64_t, std::string>> expected{{4, "abc"}, {7, "def"}, {10, "ghi"}};
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(seek(fd, 0, Whence::Current), 13) << "the position ends after the parts";
    EXPECT_EQ(close_file(fd), 0);
}

// A file system that takes only part of a run in one call: the run goes on
// from where it stopped, and where the file can grow no further the bytes
// that went are the result, never the whole run.
TEST_F(Files, PartsCutShortByTheFileSystemAreCountedAsWritten) {
    const std::string name = path("limited.idx");
    Child child([&name](Child& me) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2500, 2500};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) me.say(0);
        std::vector<char> bytes(3 * 1024, 'x');
        const Part parts[] = {{bytes.data(), 1024}, {bytes.data() + 1024, 1024}, {bytes.data() + 2048, 1024}};
        int fd = create_file(name.c_str());
        const bool whole = fd >= 0 && write_parts(fd, 0, parts, 2) == 2048;
        const bool cut = fd >= 0 && write_parts(fd, 1024, parts, 3) == 2500 - 1024;
        const bool at_end = seek(fd, 0, Whence::Current) == 2500;
        me.say(whole ? cut ? at_end ? 1 : 2 : 3 : 4);
    });
    EXPECT_EQ(child.hear(), 1);
}

TEST_F(Files, BadNamesAreRefused) {
    std::filesystem::create_directory(path("dir"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    for (std::string name : {std::string(), path("missing"), path("dir"), path("fifo"),
                             path("nodir/x")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_file(name.c_str(), Access::ReadOnly, Share::Shared), -1);
        EXPECT_EQ(open_file(name.c_str(), Access::ReadWrite, Share::Exclusive), -1);
        if (name != path("missing")) {
            EXPECT_EQ(create_file(name.c_str()), -1);
        }
    }
    EXPECT_EQ(open_file(nullptr, Access::ReadOnly, Share::Shared), -1);
    EXPECT_EQ(create_file(nullptr), -1);
    EXPECT_FALSE(file_exists(nullptr));
}

// Only handles opened here are accepted: a stale or foreign number must
// not reach some other file.
TEST_F(Files, ForeignAndClosedHandlesAreRefused) {
    int fd = create_file(path("a").c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close_file(fd), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    char c = 0;
    for (int h : {-1, fd, pipe_fds[0], pipe_fds[1], 40000}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(seek(h, 0, Whence::Start), -1);
        EXPECT_EQ(read(h, &c, 1), -1);
        EXPECT_EQ(write(h, &c, 1), -1);
        EXPECT_EQ(commit(h), -1);
        EXPECT_EQ(dup_handle(h), -1);
        EXPECT_EQ(lock_byte(h, 1), -1);
        EXPECT_EQ(unlock_byte(h, 1), -1);
        EXPECT_FALSE(is_remote(h));
        EXPECT_EQ(close_file(h), -1);
    }
    EXPECT_EQ(::close(pipe_fds[0]), 0) << "close_file must not have closed it";
    ::close(pipe_fds[1]);
}

TEST_F(Files, LockPositionsOutsideTheFileRangeAreRefused) {
    int fd = create_file(path("a").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_byte(fd, -1), -1);
    EXPECT_EQ(lock_byte(fd, int64_t{1} << 62), -1) << "the sharing lock's byte";
    EXPECT_EQ(lock_byte(fd, 0), 0);
    close_file(fd);
}

// The handle field holds 16 bits; a larger descriptor must not be handed
// out truncated. Runs in a child, which may raise its descriptor limit.
TEST_F(Files, HandlesAboveSixteenBitsAreRefused) {
    std::string name = path("a");
    make_file(name, "x");
    enum { kPassed = 0, kNoLimit = 7, kOpened = 8, kCreated = 9, kDuplicated = 10, kLeft = 11 };
    Child child([&](Child&) {
        int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
        struct rlimit rl = {40000, 40000};
        if (fd < 0 || ::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(kNoLimit);
        for (int i = 0; i <= 32767; ++i)
            if (::fcntl(i, F_GETFD) == -1 && ::dup2(fd, i) != i) ::_exit(kNoLimit);
        if (open_file(name.c_str(), Access::ReadOnly, Share::Shared) != -1) ::_exit(kOpened);
        std::string fresh = name + ".new";
        if (create_file(fresh.c_str()) != -1) ::_exit(kCreated);
        if (file_exists(fresh.c_str())) ::_exit(kLeft);
        if (dup_handle(fd) != -1) ::_exit(kDuplicated);
        if (::fcntl(32768, F_GETFD) != -1) ::_exit(kLeft);  // the refused descriptor leaked
        ::_exit(kPassed);
    });
    int rc = child.finish();
    if (rc == kNoLimit) GTEST_SKIP() << "cannot raise the descriptor limit";
    EXPECT_EQ(rc, kPassed);
}

TEST_F(Files, ReadOnlyAttributeIsTheWritePermission) {
    std::string name = path("a");
    make_file(name, "x");
    EXPECT_EQ(get_attributes(name.c_str()), 0);

    EXPECT_EQ(set_attributes(name.c_str(), KA_READONLY | KA_HIDDEN), 0);
    EXPECT_EQ(get_attributes(name.c_str()), KA_READONLY);
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    EXPECT_EQ(set_attributes(name.c_str(), KA_HIDDEN | KA_SYSTEM | KA_SHAREABLE), 0);
    EXPECT_EQ(get_attributes(name.c_str()), 0) << "the other bits read back 0";
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    EXPECT_EQ(get_attributes(path("missing").c_str()), -1);
    EXPECT_EQ(set_attributes(path("missing").c_str(), 0), -1);
    EXPECT_EQ(set_attributes(name.c_str(), 0x100), -1);
    EXPECT_EQ(get_attributes(nullptr), -1);
}

TEST_F(Files, RemoveAndRenameNeverDestroyWhatTheyShouldNot) {
    std::string a = path("a"), b = path("b"), c = path("c");
    make_file(a, "aaa");
    make_file(b, "bb");
    EXPECT_TRUE(file_exists(a.c_str()));

    EXPECT_EQ(rename_file(a.c_str(), b.c_str()), -1) << "the target exists";
    EXPECT_EQ(size_of(a), 3);
    EXPECT_EQ(size_of(b), 2);
    EXPECT_EQ(rename_file(a.c_str(), c.c_str()), 0);
    EXPECT_FALSE(file_exists(a.c_str()));
    EXPECT_EQ(size_of(c), 3);
    EXPECT_EQ(rename_file(a.c_str(), path("d").c_str()), -1) << "no source";

    ASSERT_EQ(set_attributes(c.c_str(), KA_READONLY), 0);
    EXPECT_EQ(remove_file(c.c_str()), -1) << "a read-only file is kept";
    EXPECT_TRUE(file_exists(c.c_str()));
    ASSERT_EQ(set_attributes(c.c_str(), 0), 0);
    EXPECT_EQ(remove_file(c.c_str()), 0);
    EXPECT_FALSE(file_exists(c.c_str()));
    EXPECT_EQ(remove_file(c.c_str()), -1);
}

TEST_F(Files, FreeClustersOfTheHoldingDirectory) {
    std::string file = path("a");
    make_file(file, "x");
    for (const std::string& p : {dir_.string(), file, path("not-yet")}) {
        SCOPED_TRACE(p);
        EXPECT_GT(free_clusters(p.c_str()), 0);
    }
    EXPECT_EQ(free_clusters(path("nodir/x").c_str()), -1);
    EXPECT_EQ(free_clusters(nullptr), -1);
}

TEST(System, ModernSystemWithoutNetworkServices) {
    nol::os::seam::reset();
    Version v = version();
    EXPECT_EQ(v.major, 7);
    EXPECT_EQ(v.minor, 10);
    // No network services: nothing is available and attribute requests fail.
    EXPECT_FALSE(tts_available());
    tts_begin();
    tts_end();
    EXPECT_EQ(default_connection(), 0);
    EXPECT_EQ(get_extended_attributes("Name.IDX"), -1);
    EXPECT_NE(set_extended_attributes("Name.IDX", 0x10), 0);
    char name[] = "Name.IDX";
    to_system_charset(name);
    EXPECT_STREQ(name, "Name.IDX");
    void* block = global_alloc(0);
    EXPECT_NE(block, nullptr) << "an empty block is not an allocation failure";
    global_free(block);
}

// A handle and its duplicates move one position, as the system's shared
// offset did; another open of the file has its own.
TEST_F(Files, DuplicatesShareThePositionOtherOpensDoNot) {
    std::string name = path("a");
    int fd = create_file(name.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    int dup = dup_handle(fd);
    int other = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(dup, 0);
    ASSERT_LT(other, 0) << "create opened exclusively";
    ASSERT_EQ(close_file(dup), 0);
    ASSERT_EQ(close_file(fd), 0);

    fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
    other = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    dup = dup_handle(fd);
    ASSERT_GE(dup, 0);
    char buf[4] = {};
    ASSERT_EQ(seek(fd, 3, Whence::Start), 3);
    ASSERT_EQ(read(dup, buf, 2), 2);
    EXPECT_STREQ(buf, "34") << "the duplicate reads where the first handle sought";
    EXPECT_EQ(seek(fd, 0, Whence::Current), 5) << "and moved the first handle on";
    ASSERT_EQ(read(other, buf, 2), 2);
    EXPECT_STREQ(buf, "01") << "a separate open starts at 0";

    // A write past the end leaves zeros between, as before.
    ASSERT_EQ(seek(other, 12, Whence::Start), 12);
    ASSERT_EQ(write(other, "x", 1), 1);
    EXPECT_EQ(seek(dup, 0, Whence::Current), 5);
    char all[14] = {};
    ASSERT_EQ(seek(fd, 0, Whence::Start), 0);
    ASSERT_EQ(read(fd, all, sizeof all), 13);
    EXPECT_EQ(std::string(all, 13), std::string("0123456789\0\0x", 13));
    for (int h : {fd, dup, other}) close_file(h);
}

using Got = std::pair<int32_t, std::string>;  // the count read, the bytes

Got seek_and_read(int fd, int64_t at, uint32_t count) {
    std::string buf(count, '\0');
    EXPECT_EQ(seek(fd, at, Whence::Start), at);
    int32_t n = read(fd, buf.data(), count);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return Got{n, buf};
}

// Reads of block 0 on a local disk come from a mapping of the file's first
// pages. They see another program's writes at once and, once the other
// program cuts the file short, return what a read returns, as the plain
// reads of a network drive do: a status, never a signal.
TEST_F(Files, FirstBlockReadsMatchTheSystemsReadsWhileAnotherProgramWritesAndCuts) {
    const std::string name = path("head.idx");
    auto read_block0_at = [](int fd, int64_t at, uint32_t count) {
        std::string buf(count, '\0');
        int32_t n = read_at(fd, at, buf.data(), count);
        EXPECT_EQ(seek(fd, 0, Whence::Current), at + std::max(n, 0));
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return Got{n, buf};
    };
    for (int64_t cut : {int64_t{5000}, int64_t{3000}, int64_t{600}, int64_t{514}, int64_t{0}}) {
        SCOPED_TRACE(cut);
        std::vector<std::vector<Got>> seen;
        for (bool remote : {false, true}) {
            SCOPED_TRACE(remote ? "network drive" : "local disk");
            seam::set_remote(remote);
            make_file(name, std::string(3 * 4096, 'a').c_str());
            int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(seek_and_read(fd, 512, 4), (Got{4, "aaaa"}));
            EXPECT_EQ(seek(fd, 0, Whence::Current), 516) << "the read moves the position";
            EXPECT_EQ(nol::test::mapped_here(name), !remote);
            Child child([&](Child& c) {
                int other = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
                c.hear();
                if (other < 0 || seek(other, 512, Whence::Start) != 512 || write(other, "1234", 4) != 4)
                    ::_exit(1);
                c.say(1);
                c.hear();
                if (::truncate(name.c_str(), cut) != 0) ::_exit(1);
                c.say(1);
                c.hear();
            });
            ASSERT_TRUE(child.started());
            child.say(1);
            ASSERT_EQ(child.hear(), 1);
            EXPECT_EQ(seek_and_read(fd, 512, 4), (Got{4, "1234"}));
            child.say(1);
            ASSERT_EQ(child.hear(), 1);
            std::vector<Got> got;
            for (int pass = 0; pass < 2; ++pass) {  // the second after any fault
                // read_at first, so that it meets the cut pages.
                got.push_back(read_block0_at(fd, 512, 4));
                got.push_back(seek_and_read(fd, 512, 4));
                EXPECT_EQ(got[got.size() - 2], got.back()) << "read_at reads what seek and read do";
                got.push_back(seek_and_read(fd, 0, 1024));
            }
            seen.push_back(got);
            child.say(1);
            EXPECT_EQ(child.finish(), 0);
            ASSERT_EQ(close_file(fd), 0);
            EXPECT_FALSE(nol::test::mapped_here(name)) << "the close unmaps";
        }
        seam::clear_remote();
        EXPECT_EQ(seen[0], seen[1]) << "the mapping reads what the system reads";
        EXPECT_EQ(seen[0][0].first, std::clamp<int64_t>(cut - 512, 0, 4));
    }
}

// A read at a position is the seek and the read it stands for, as the
// seam sees them too: what it returns, where it leaves the position, and
// which steps are counted.
TEST_F(Files, AReadAtAPositionIsTheSeekAndTheReadItStandsFor) {
    struct Case {
        const char* what;
        int64_t pos;
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"nothing armed", 2, [] {}},
        {"at the end", 10, [] {}},
        {"before the file", -5, [] {}},
        {"the seek fails", 2, [] { seam::fail_nth(seam::Op::Seek, 1); }},
        {"the seek goes elsewhere", 2, [] { seam::fail_nth(seam::Op::Seek, 1, seam::Fault::Short); }},
        {"the read fails", 2, [] { seam::fail_nth(seam::Op::Read, 1); }},
        {"the read is cut short", 2, [] { seam::fail_nth(seam::Op::Read, 1, seam::Fault::Short); }},
    };
    struct Seen {
        int32_t result;
        std::string bytes;
        int64_t pos, seeks, reads;
        bool operator==(const Seen&) const = default;
    };
    const std::string name = path("at.idx");
    make_file(name, "0123456789");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen[2];
        for (bool fused : {false, true}) {
            int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(seek(fd, 7, Whence::Start), 7);
            seam::reset();
            c.arm();
            char buf[8] = {};
            Seen& s = seen[fused];
            if (fused)
                s.result = read_at(fd, c.pos, buf, 6);
            else
                s.result = seek(fd, c.pos, Whence::Start) != c.pos ? kMissedSeek : read(fd, buf, 6);
            s.bytes = buf;
            s.seeks = seam::calls(seam::Op::Seek);
            s.reads = seam::calls(seam::Op::Read);
            seam::reset();
            s.pos = seek(fd, 0, Whence::Current);
            ASSERT_EQ(close_file(fd), 0);
        }
        EXPECT_EQ(seen[1], seen[0]) << "read_at " << seen[1].result << " at " << seen[1].pos
                                    << ", seek and read " << seen[0].result << " at " << seen[0].pos;
    }
    EXPECT_EQ(read_at(-1, 0, nullptr, 0), kMissedSeek) << "a handle not opened here";
}

// A file this program cuts below its mapped pages (a journal reset) lets go
// of the mapping at the cut, so no read faults, and maps it again once the
// file is long enough.
TEST_F(Files, AFileCutByThisProgramIsUnmappedAndMappedAgainWhenItGrows) {
    const std::string name = path("cut.idx");
    make_file(name, std::string(3 * 4096, 'a').c_str());
    int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    char got[64];
    auto read_at0 = [&] { return seek(fd, 0, Whence::Start) == 0 ? read(fd, got, sizeof got) : -1; };
    ASSERT_EQ(read_at0(), 64);
    ASSERT_TRUE(nol::test::mapped_here(name));
    ASSERT_EQ(truncate(fd, 64), 0);
    EXPECT_FALSE(nol::test::mapped_here(name));
    EXPECT_EQ(read_at0(), 64);
    EXPECT_EQ(std::string(got, 64), std::string(64, 'a'));
    ASSERT_EQ(seek(fd, 3 * 4096, Whence::Start), 3 * 4096);
    ASSERT_EQ(write(fd, "b", 1), 1);
    EXPECT_EQ(read_at0(), 64);
    EXPECT_TRUE(nol::test::mapped_here(name)) << "long enough again";
    ASSERT_EQ(close_file(fd), 0);
}

// A file opened for reads anywhere from the mapping (a shared index file)
// reads what the system reads at every offset: inside the file, at and
// across its end, in what another program appended, and after it cut the
// file short. Each read is one read to the seam, mapped or not.
TEST_F(Files, WholeFileReadsMatchTheSystemsReadsWhileAnotherProgramWritesGrowsAndCuts) {
    const std::string name = path("whole.idx");
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t size = 6 * page + 1000, grown = size + 3 * page;
    // Inside (across a page, across where a cut ends the file inside a
    // page), ending at the end, across it, past it; then the nodes the
    // other program appends.
    const std::vector<std::pair<int64_t, uint32_t>> reads = {
        {1024, 1024}, {2 * page, 1024}, {4 * page + 256, 512}, {5 * page - 24, 48}, {size - 1024, 1024},
        {size - 1000, 2048}, {size + 5, 10}, {size, 1024}, {grown - 2 * page, 1024}, {grown - 100, 100}};
    for (int64_t cut : {int64_t{-1}, 4 * page + 512, 4 * page, int64_t{3000}, int64_t{0}}) {
        SCOPED_TRACE(cut);
        std::vector<std::vector<Got>> seen;
        for (bool remote : {false, true}) {
            SCOPED_TRACE(remote ? "network drive" : "local disk");
            seam::set_remote(remote);
            std::string bytes(static_cast<size_t>(size), '\0');
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
            make_file(name, bytes.c_str());
            int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
            ASSERT_GE(fd, 0);
            map_reads(fd);
            std::vector<Got> got;
            for (auto [at, count] : reads) got.push_back(seek_and_read(fd, at, count));
            // The seam's faults act on mapped reads too.
            for (seam::Fault fault : {seam::Fault::Short, seam::Fault::Fail}) {
                seam::fail_nth(seam::Op::Read, 2, fault);
                got.push_back(seek_and_read(fd, 1024, 1024));
                got.push_back(seek_and_read(fd, 2 * page, 1024));
            }
            Child child([&](Child& c) {
                int other = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
                const std::string tail(static_cast<size_t>(grown - size), 'z');
                c.hear();
                if (other < 0 || seek(other, 2 * page + 10, Whence::Start) != 2 * page + 10 ||
                    write(other, "1234", 4) != 4 || seek(other, size, Whence::Start) != size ||
                    write(other, tail.data(), static_cast<uint32_t>(tail.size())) != grown - size)
                    ::_exit(1);
                c.say(1);
                c.hear();
                if (cut >= 0 && ::truncate(name.c_str(), cut) != 0) ::_exit(1);
                c.say(1);
                c.hear();
            });
            ASSERT_TRUE(child.started());
            child.say(1);
            ASSERT_EQ(child.hear(), 1);
            const int64_t before = seam::calls(seam::Op::Read);
            for (auto [at, count] : reads) got.push_back(seek_and_read(fd, at, count));
            EXPECT_EQ(seam::calls(seam::Op::Read) - before, int64_t(reads.size()));
            if (!remote) {
                EXPECT_EQ(nol::test::mapped_bytes(name), uint64_t(grown - 1 + page) / page * page)
                    << "mapped again over what the other program appended";
            }
            child.say(1);
            ASSERT_EQ(child.hear(), 1);
            for (int pass = 0; pass < 2; ++pass)  // the second after any fault
                for (auto [at, count] : reads) got.push_back(seek_and_read(fd, at, count));
            if (cut < 0) {
                EXPECT_EQ(nol::test::mapped_here(name), !remote) << "no read faulted";
            }
            seen.push_back(got);
            child.say(1);
            EXPECT_EQ(child.finish(), 0);
            ASSERT_EQ(close_file(fd), 0);
        }
        seam::clear_remote();
        EXPECT_EQ(seen[0], seen[1]) << "the mapping reads what the system reads";
        EXPECT_EQ(seen[0][reads.size() + 1].first, 512) << "cut short by the seam";
        EXPECT_EQ(seen[0][reads.size() + 3].first, -1);
        EXPECT_EQ(seen[0][reads.size() + 4 + 1].second.substr(10, 4), "1234");
    }
}

volatile sig_atomic_t g_program_saw_bus_error = 0;

// The mapping's guard takes only the faults of its own copies: a SIGBUS of
// the program's own still reaches the program's handler, through the
// guard's when that came later (so when this test runs alone), else at
// once. A handler put in after the guard's leaves later files unmapped,
// since the guard would no longer see their faults.
TEST_F(Files, TheProgramsOwnBusErrorsStillReachItsHandler) {
    const std::string first = path("first.idx"), second = path("second.idx");
    for (const std::string& name : {first, second}) make_file(name, std::string(3 * 4096, 'a').c_str());
    Child child([&](Child&) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { g_program_saw_bus_error = 1; };
        ::sigemptyset(&sa.sa_mask);
        auto read_head = [](const std::string& name) {
            int fd = open_file(name.c_str(), Access::ReadOnly, Share::Shared);
            char got[4];
            if (fd < 0 || seek(fd, 512, Whence::Start) != 512 || read(fd, got, 4) != 4) ::_exit(2);
        };
        if (::sigaction(SIGBUS, &sa, nullptr) != 0) ::_exit(1);
        read_head(first);
        ::raise(SIGBUS);
        if (!g_program_saw_bus_error) ::_exit(3);
        if (::sigaction(SIGBUS, &sa, nullptr) != 0) ::_exit(1);
        read_head(second);
        ::_exit(nol::test::mapped_here(second) ? 4 : 0);
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0);
}

// Nor does a mapping grown after the program put its own handler in: once
// the file shrinks under it, that handler, not the guard, would take the
// fault. The file is read with the system call from then on.
TEST_F(Files, AMappingIsNotGrownWithoutTheGuard) {
    const std::string name = path("grown.idx");
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    make_file(name, std::string(static_cast<size_t>(6 * page + 1000), 'a').c_str());
    Child child([&](Child&) {
        char got[1024];
        auto read_ok = [&got](int fd, int64_t at) {
            return seek(fd, at, Whence::Start) == at && read(fd, got, sizeof got) == int32_t(sizeof got);
        };
        int fd = open_file(name.c_str(), Access::ReadOnly, Share::Shared);
        int other = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || other < 0) ::_exit(1);
        map_reads(fd);
        if (!read_ok(fd, 1024) || !nol::test::mapped_here(name)) ::_exit(2);
        struct sigaction sa {};
        sa.sa_handler = [](int) { ::_exit(9); };
        ::sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGBUS, &sa, nullptr) != 0) ::_exit(1);
        // Grown: a read past the mapping, then one that would map the rest.
        const std::string tail(static_cast<size_t>(4 * page), 'z');
        if (::pwrite(other, tail.data(), tail.size(), 6 * page + 1000) != int64_t(tail.size())) ::_exit(1);
        if (!read_ok(fd, 8 * page) || !read_ok(fd, 1024)) ::_exit(3);
        if (nol::test::mapped_here(name)) ::_exit(4);
        // Cut short: the reads report it instead of raising a signal.
        if (::ftruncate(other, 3000) != 0) ::_exit(1);
        if (seek(fd, 1024, Whence::Start) != 1024 || read(fd, got, sizeof got) != 1024) ::_exit(5);
        if (seek(fd, 2048, Whence::Start) != 2048 || read(fd, got, sizeof got) != 952) ::_exit(6);
        ::_exit(0);
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0);
}

// Seeks that need no system call still succeed and fail exactly where
// lseek does; a failed one leaves the position alone.
TEST_F(Files, SeeksReachWhatTheSystemReaches) {
    std::string name = path("a");
    make_file(name, "0123456789");
    int fd = open_file(name.c_str(), Access::ReadWrite, Share::Shared);
    int raw = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(raw, 0);
    constexpr int64_t kMax = INT64_MAX;
    const int64_t positions[] = {3,         0,       kMax,      int64_t{1} << 62,
                                 int64_t{1} << 50, int64_t{1} << 40, 4096, 7, -1,
                                 kMax - 1, 2};
    for (int64_t pos : positions) {
        SCOPED_TRACE(pos);
        int64_t before = seek(fd, 0, Whence::Current);
        int64_t expected = ::lseek(raw, pos, SEEK_SET);
        EXPECT_EQ(seek(fd, pos, Whence::Start), expected < 0 ? -1 : expected);
        if (expected < 0) {
            EXPECT_EQ(seek(fd, 0, Whence::Current), before);
        }
    }
    // Moving on from the farthest position overflows.
    if (::lseek(raw, kMax, SEEK_SET) == kMax) {
        ASSERT_EQ(seek(fd, kMax, Whence::Start), kMax);
        EXPECT_EQ(seek(fd, 1, Whence::Current), -1);
        EXPECT_EQ(seek(fd, 0, Whence::Current), kMax);
    }
    ASSERT_EQ(seek(fd, 4, Whence::Start), 4);
    char c = 0;
    ASSERT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, '4');
    // A write that grows the file makes every position up to its end known.
    constexpr int64_t kFar = int64_t{1} << 30;
    ASSERT_EQ(seek(fd, kFar, Whence::Start), kFar);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    for (int64_t pos : {kFar + 3, kFar + 1, kFar + 4})
        EXPECT_EQ(seek(fd, pos, Whence::Start), ::lseek(raw, pos, SEEK_SET));
    ::close(raw);
    close_file(fd);
}

// A read at a position near the largest one is no overflow: it fails as
// the system's read fails, mapped or not. Only some file systems let a
// seek go that far.
TEST_F(Files, ReadsAtTheLargestPositionsFailAsTheSystemsReadsDo) {
    if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    const std::string name = "/dev/shm/noldb3-far-" + std::to_string(::getpid());
    make_file(name, std::string(3 * 4096, 'a').c_str());
    for (bool whole : {false, true}) {
        int fd = open_file(name.c_str(), Access::ReadOnly, Share::Shared);
        ASSERT_GE(fd, 0);
        if (whole) map_reads(fd);
        char got[10];
        ASSERT_EQ(read(fd, got, sizeof got), 10);  // mapped
        for (int64_t at : {INT64_MAX - 4, INT64_MAX}) {
            if (seek(fd, at, Whence::Start) != at) continue;
            const int32_t system = ::pread(fd, got, sizeof got, at) < 0 ? -1 : 0;
            EXPECT_EQ(read(fd, got, sizeof got), system) << at;
        }
        ASSERT_EQ(close_file(fd), 0);
    }
    ::unlink(name.c_str());
}

// flush_all must sync every file written since its last sync, however many
// there are and through whichever handle; clean files need no sync.
class FlushFiles : public Files {
protected:
    void SetUp() override {
        Files::SetUp();
        for (int i = 0; i < kFiles; ++i) {
            fds_[i] = create_file(path("f" + std::to_string(i)).c_str());
            ASSERT_GE(fds_[i], 0);
        }
    }
    void TearDown() override {
        for (int fd : fds_) close_file(fd);
        Files::TearDown();
    }
    // Syncs one flush_all makes.
    int64_t syncs_of_flush() {
        int64_t before = seam::calls(seam::Op::Sync);
        flush_all();
        return seam::calls(seam::Op::Sync) - before;
    }
    void write_to(int i) { ASSERT_EQ(write(fds_[i], "x", 1), 1); }

    static constexpr int kFiles = 40;  // beyond any batch of the flush
    int fds_[kFiles] = {};
};

TEST_F(FlushFiles, SyncsWhatWasWrittenSinceTheLastSync) {
    EXPECT_EQ(syncs_of_flush(), kFiles) << "a create's truncation is a change";
    EXPECT_EQ(syncs_of_flush(), 0);
    write_to(7);
    EXPECT_EQ(syncs_of_flush(), 1);
    EXPECT_EQ(syncs_of_flush(), 0);
    for (int i = 0; i < kFiles; ++i) write_to(i);
    EXPECT_EQ(syncs_of_flush(), kFiles);

    // A duplicate's write is the file's: one sync covers both handles.
    int dup = dup_handle(fds_[3]);
    ASSERT_GE(dup, 0);
    ASSERT_EQ(write(dup, "y", 1), 1);
    EXPECT_EQ(syncs_of_flush(), 1);
    close_file(dup);
    EXPECT_EQ(syncs_of_flush(), 0);

    // Reads change nothing.
    char c;
    ASSERT_EQ(seek(fds_[5], 0, Whence::Start), 0);
    ASSERT_EQ(read(fds_[5], &c, 1), 1);
    EXPECT_EQ(syncs_of_flush(), 0);
}

// The system may have dropped the pages a failed sync could not write, so
// a later sync's success would vouch for nothing: the file refuses writes
// and syncs until it is closed.
TEST_F(FlushFiles, AFileWhoseSyncFailedRefusesWritesUntilClosed) {
    flush_all();
    write_to(1);
    write_to(2);
    seam::fail_nth(seam::Op::Sync, 1);
    int64_t before = seam::calls(seam::Op::Sync);
    EXPECT_EQ(flush_all(), -1);
    EXPECT_EQ(seam::calls(seam::Op::Sync) - before, 2);
    const int failed = sync_failed(fds_[1]) ? 1 : 2;
    EXPECT_FALSE(sync_failed(fds_[3 - failed]));
    EXPECT_EQ(write(fds_[failed], "x", 1), -1);
    write_to(3 - failed);
    EXPECT_EQ(syncs_of_flush(), 1) << "the sound file only";
    EXPECT_EQ(commit(fds_[failed]), -1);

    seam::fail_nth(seam::Op::Sync, 1);
    EXPECT_EQ(commit(fds_[3 - failed]), -1) << "a commit fails the same way";
    EXPECT_TRUE(sync_failed(fds_[3 - failed]));

    ASSERT_EQ(close_file(fds_[failed]), 0);
    fds_[failed] = open_file(path("f" + std::to_string(failed)).c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fds_[failed], 0);
    EXPECT_FALSE(sync_failed(fds_[failed]));
    write_to(failed);
    EXPECT_EQ(flush_all(), 0);
}

// A file closed with unsynced writes may still be open under another
// handle, whose sync would carry them to the disk.
TEST_F(FlushFiles, AnUnsyncedCloseSyncsEveryOpenFile) {
    flush_all();
    write_to(0);
    ASSERT_EQ(close_file(fds_[0]), 0);
    fds_[0] = -1;
    EXPECT_EQ(syncs_of_flush(), kFiles - 1);
    EXPECT_EQ(syncs_of_flush(), 0);
}

}  // namespace
}  // namespace nol::os
