// Sharing modes and byte locks between real processes on one real file.
// Children always open the file themselves: an inherited descriptor would
// share the parent's locks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"
#include "child.h"

namespace nol::os {
namespace {

using nol::test::Child;

// Checks which opens and byte locks the platform layer grants or refuses while another holder has
// the same file. SetUp leaves a closed file of ten digits; where a second process is needed, a
// Child opens that file, reports each result with say and then waits in hear. That wait keeps its
// locks standing while the parent probes them through descriptors of its own. The say and hear
// pairs are what orders the two processes, so a probe must follow the hear that confirms the state
// it depends on. Other tests use several opens in one process, each of them a separate holder.
class ProcessLocks : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        file_ = path("shared.idx");
        int fd = create_file(file_.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "0123456789", 10), 10);
        // Closed before the test body runs, because a descriptor left open here would count as a
        // use of the file and disturb the sharing checks.
        ASSERT_EQ(close_file(fd), 0);
    }
    std::string file_;
};

TEST_F(ProcessLocks, SharingModesBetweenProcesses) {
    struct Case {
        Share held;
        Share asked;
        bool opens;
    };
    // Two opens go together only when both ask for Shared; one Exclusive on either side is enough
    // for a refusal.
    const Case cases[] = {
        {Share::Shared, Share::Exclusive, false},
        {Share::Exclusive, Share::Exclusive, false},
        {Share::Exclusive, Share::Shared, false},
        {Share::Shared, Share::Shared, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " asked " << int(c.asked));
        Child holder([&](Child& me) {
            int fd = open_file(file_.c_str(), Access::ReadWrite, c.held);
            me.say(fd >= 0);
            me.hear();
            close_file(fd);
            // Sent after the close, so that the parent's exclusive open further down cannot run
            // while this process still has the file.
            me.say(1);
        });
        ASSERT_EQ(holder.hear(), 1);

        int fd = open_file(file_.c_str(), Access::ReadWrite, c.asked);
        EXPECT_EQ(fd >= 0, c.opens);
        // In the Shared and Shared case the parent has the file open too, and must let go of it
        // before it asks for Exclusive.
        if (fd >= 0) close_file(fd);

        holder.say(1);
        ASSERT_EQ(holder.hear(), 1);
        EXPECT_EQ(holder.finish(), 0);
        fd = open_file(file_.c_str(), Access::ReadWrite, Share::Exclusive);
        EXPECT_GE(fd, 0) << "the holder has closed";
        close_file(fd);
    }
}

TEST_F(ProcessLocks, CreateLeavesAFileInUseAlone) {
    Child holder([&](Child& me) {
        int fd = open_file(file_.c_str(), Access::ReadOnly, Share::Shared);
        me.say(fd >= 0);
        me.hear();
    });
    ASSERT_EQ(holder.hear(), 1);
    // One read-only, shared open elsewhere is enough to make create fail. The size check after it
    // shows that the refusal comes before any truncation.
    EXPECT_EQ(create_file(file_.c_str()), -1);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10) << "create must not truncate a file somebody has open";
}

TEST_F(ProcessLocks, ByteLockedInOneProcessIsRefusedInAnother) {
    // The child sends three answers in a row before it waits, and the parent takes them in the
    // same order. Byte 513 lies far beyond the ten bytes stored, so a lock needs no data under it.
    Child holder([&](Child& me) {
        int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
        me.say(lock_byte(fd, 513) == 0);
        me.say(lock_byte(fd, 513) == -1);    // the same holder cannot take it twice
        me.say(unlock_byte(fd, 514) == -1);  // not held
        me.hear();
        me.say(unlock_byte(fd, 513) == 0);
        // Keeps the file open in this process after the unlock, so the parent then gets byte 513
        // because of unlock_byte and not because of a close.
        me.hear();
    });
    ASSERT_EQ(holder.hear(), 1);
    EXPECT_EQ(holder.hear(), 1);
    EXPECT_EQ(holder.hear(), 1);

    int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_byte(fd, 513), -1);
    EXPECT_EQ(lock_byte(fd, 514), 0) << "only the one byte is locked";

    holder.say(1);
    // Without this wait the next lock could be tried before the child has let the byte go.
    ASSERT_EQ(holder.hear(), 1);
    EXPECT_EQ(lock_byte(fd, 513), 0);
    close_file(fd);
}

// The lock calls that stand for a seek to the byte and the lock step leave
// the position there whether the step succeeds or not, as the seek would.
TEST_F(ProcessLocks, LockAndUnlockAtAByteLeaveThePositionThere) {
    Child holder([&](Child& me) {
        int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
        me.say(fd >= 0 && lock_byte(fd, 520) == 0);
        me.hear();
    });
    ASSERT_EQ(holder.hear(), 1);
    int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    struct Step {
        const char* what;
        int (*step)(int, int64_t);
        int64_t byte;
        int result;
    };
    // The rows build on each other: the second is refused because the first took byte 513, and the
    // fourth can release it for the same reason. Byte 520 belongs to the child.
    const Step steps[] = {
        {"lock a free byte", lock_byte_at, 513, 0},
        {"lock it again", lock_byte_at, 513, -1},
        {"lock another's byte", lock_byte_at, 520, -1},
        {"unlock it", unlock_byte_at, 513, 0},
        {"unlock a byte not held", unlock_byte_at, 514, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Each step starts from 3, which is no row's byte, so a position left by the row before
        // cannot pass for a move. Rows one and two both end at 513, for example.
        ASSERT_EQ(seek(fd, 3, Whence::Start), 3);
        EXPECT_EQ(s.step(fd, s.byte), s.result);
        EXPECT_EQ(seek(fd, 0, Whence::Current), s.byte);
    }
    // Byte 513 is free again at this point, so the refusal can only come from the armed fault. The
    // last row left the position at 514, so finding 513 afterwards proves that the move was still
    // made.
    seam::fail_nth(seam::Op::Lock, 1);
    EXPECT_EQ(lock_byte_at(fd, 513), -1) << "a lock the seam fails";
    EXPECT_EQ(seek(fd, 0, Whence::Current), 513);
    seam::reset();
    // A lock that failed must not be entered as held.
    EXPECT_FALSE(holds_byte(fd, 513));
    holder.say(1);
    EXPECT_EQ(holder.finish(), 0);
    close_file(fd);
}

TEST_F(ProcessLocks, KilledHolderLosesItsLocks) {
    Child holder([&](Child& me) {
        int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
        me.say(lock_byte(fd, 900) == 0);
        me.hear();
    });
    ASSERT_EQ(holder.hear(), 1);
    int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_byte(fd, 900), -1);

    // The child is waiting in hear with the byte locked, so neither unlock_byte nor close_file
    // runs there. The lock below is tried at once and relies on the dead process being gone when
    // kill returns.
    holder.kill();
    EXPECT_EQ(lock_byte(fd, 900), 0);
    // The parent gives up its own shared open first, so that only a leftover of the dead holder
    // could refuse the exclusive one.
    close_file(fd);
    fd = open_file(file_.c_str(), Access::ReadWrite, Share::Exclusive);
    EXPECT_GE(fd, 0) << "the dead holder's sharing lock is gone too";
    close_file(fd);
}

TEST_F(ProcessLocks, OpensInOneProcessAreSeparateHolders) {
    int a = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    int b = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(lock_byte(a, 897), 0);
    // Classic POSIX record locks belong to the process and would let b through here; these locks
    // belong to the open.
    EXPECT_EQ(lock_byte(b, 897), -1);
    EXPECT_EQ(unlock_byte(b, 897), -1) << "b does not hold what a holds";

    // Closing one open of the file must not drop the locks of another.
    EXPECT_EQ(close_file(b), 0);
    // With b closed, a new open is needed to probe from outside whether a still holds byte 897.
    // Under classic record locks, closing b would have dropped it.
    int c = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(c, 0);
    EXPECT_EQ(lock_byte(c, 897), -1);

    EXPECT_EQ(close_file(a), 0);
    EXPECT_EQ(lock_byte(c, 897), 0) << "close releases the handle's bytes";
    close_file(c);
}

TEST_F(ProcessLocks, DuplicateSharesTheHoldersLocks) {
    int fd = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    // A separate open, used to see from outside whether the byte is still locked.
    int other = open_file(file_.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(lock_byte(fd, 600), 0);
    int dup = dup_handle(fd);
    ASSERT_GE(dup, 0);
    EXPECT_NE(dup, fd);
    EXPECT_EQ(lock_byte(dup, 600), -1) << "the duplicate is the same holder";

    // Closing a duplicate (the old way to commit) keeps the first handle's locks.
    EXPECT_EQ(close_file(dup), 0);
    EXPECT_EQ(lock_byte(other, 600), -1);
    EXPECT_EQ(unlock_byte(fd, 600), 0);
    // After the one unlock through fd nothing holds the byte, so the closed duplicate has left no
    // claim behind.
    EXPECT_EQ(lock_byte(other, 600), 0);
    close_file(fd);
    close_file(other);
}

TEST_F(ProcessLocks, ReadOnlyAccessStillTakesWriteLocks) {
    int reader = open_file(file_.c_str(), Access::ReadOnly, Share::Shared);
    int other = open_file(file_.c_str(), Access::ReadOnly, Share::Shared);
    ASSERT_GE(reader, 0);
    ASSERT_GE(other, 0);
    char buf[4];
    EXPECT_EQ(read(reader, buf, 4), 4);
    // Back at the start, a write that got through would turn the content into x123456789, which
    // the comparison at the end would show.
    EXPECT_EQ(seek(reader, 0, Whence::Start), 0);
    EXPECT_EQ(write(reader, "x", 1), -1);
    ASSERT_EQ(lock_byte(reader, 513), 0);
    // Two read locks would coexist; the update lock must exclude.
    EXPECT_EQ(lock_byte(other, 513), -1);
    close_file(reader);
    close_file(other);
    // One byte more than is read, and zeroed, so that the content ends in a null for the string
    // comparison.
    char content[11] = {};
    int fd = open_file(file_.c_str(), Access::ReadOnly, Share::Shared);
    ASSERT_EQ(read(fd, content, 10), 10);
    EXPECT_STREQ(content, "0123456789");
    close_file(fd);
}

// The reader runs without privilege, so that the file's permissions really
// keep it from opening for writing.
TEST_F(ProcessLocks, ReadOnlyPermissionFileStillLocks) {
    // The unprivileged reader must reach the file whatever the scratch
    // directory's parents allow, so the file gets a directory of its own.
    char dir[] = "/tmp/noldb3-ro-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // mkdtemp makes the directory for its owner alone, so it has to be opened up before another
    // user can reach the file in it.
    ASSERT_EQ(::chmod(dir, 0755), 0);
    const std::string ro = std::string(dir) + "/ro.idx";
    struct Cleanup {
        std::string dir, file;
        // Runs on every way out of the test, a failed ASSERT or a skip included. The file goes
        // first because rmdir takes only an empty directory.
        ~Cleanup() {
            ::unlink(file.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{dir, ro};
    {
        int fd = create_file(ro.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close_file(fd), 0);
    }
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    enum { kNoUser = 7 };
    Child reader([&](Child& me) {
        // The group is changed before the user, since a process that has given up user 0 may no
        // longer change its group. Setting the real, effective and saved ids together leaves no
        // way back.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(kNoUser);
        // If a plain open for writing still works, the permissions do not bind this process and
        // the test would prove nothing, so it ends with the code that means skip.
        if (::open(ro.c_str(), O_RDWR) >= 0) ::_exit(kNoUser);  // still privileged
        int fd = open_file(ro.c_str(), Access::ReadOnly, Share::Shared);
        me.say(fd >= 0);
        // A classic write lock demands a descriptor open for writing, which this user cannot get,
        // yet the lock must be granted.
        me.say(lock_byte(fd, 513) == 0);
        me.say(lock_byte(fd, 513) == -1);
        me.say(write(fd, "x", 1) == -1);
        me.hear();
        me.say(lock_byte(fd, 514) == -1);  // the writer has it
        me.hear();
        close_file(fd);
    });
    // A child that ends before its first say makes hear return -1. Its exit code then separates a
    // machine where the test cannot run from a real failure.
    int first = reader.hear();
    if (first == -1) {
        if (reader.finish() == kNoUser) GTEST_SKIP() << "cannot run without privilege";
        FAIL() << "reader died";
    }
    ASSERT_EQ(first, 1) << "read-only open of a read-only file";
    EXPECT_EQ(reader.hear(), 1) << "lock";
    EXPECT_EQ(reader.hear(), 1) << "second lock refused";
    EXPECT_EQ(reader.hear(), 1) << "write refused";

    // A writer appears (the file became writable): the reader's lock keeps
    // it out, and the writer's lock keeps the reader out.
    ASSERT_EQ(::chmod(ro.c_str(), 0644), 0);
    int writer = open_file(ro.c_str(), Access::ReadWrite, Share::Shared);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(lock_byte(writer, 513), -1);
    // Taken before the say below, because the reader tries byte 514 as soon as it hears.
    ASSERT_EQ(lock_byte(writer, 514), 0);
    EXPECT_EQ(open_file(ro.c_str(), Access::ReadWrite, Share::Exclusive), -1);
    reader.say(1);
    EXPECT_EQ(reader.hear(), 1);
    EXPECT_EQ(reader.finish(), 0);
    // The reader never unlocked byte 513; its close and exit released it.
    EXPECT_EQ(lock_byte(writer, 513), 0);
    close_file(writer);
}

}  // namespace
}  // namespace nol::os
