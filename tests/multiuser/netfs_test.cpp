// One file shared by programs on two mounts of a network volume, each mount
// standing for one machine: every client has its own cache and locks
// through the server, so what holds on one local disk must be shown again.
#include <noldb3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "test_support.h"

namespace {

using nol::test::Child;

const uint8_t kSem[] = {3, 's', 'e', 'm'};

class Netfs : public nol::test::NetDir {
protected:
    void SetUp() override {
        nol::test::NetDir::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        nol::forget_system_version();
        IDXFILE h{};
        ASSERT_EQ(CCREATE(&h, file(0).c_str()), 0);
        for (const char* key : {"alpha", "beta", "gamma"}) ASSERT_EQ(CDUPADD(&h, 1, key, 1, "data", 4), 0);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::forget_system_version();
        nol::test::NetDir::TearDown();
    }
    std::string file(int mount) const { return path(mount, "shared.idx"); }
    int16_t open_shared(IDXFILE* h, int mount) { return BOPEN(h, file(mount).c_str(), 'S', 2, nullptr); }
    static int16_t heard_status(Child& c) {
        int v = c.hear();
        return static_cast<int16_t>(v < 0 ? -999 : -v);
    }

    IDXFILE h_{};
};

TEST_F(Netfs, FilesOnTheVolumeAreOnANetworkDrive) {
    ASSERT_EQ(open_shared(&h_, 1), 0);
    EXPECT_EQ(uint16_t(ISNETFH(&h_)), 0x8000u);
}

// The server learns of a close a moment after it returns, unless the
// locks were let go first: closing on one machine must free the file and
// its bytes for the other at once, again and again.
TEST_F(Netfs, ClosingOnOneMountFreesLocksAndFileForTheOtherAtOnce) {
    namespace os = nol::os;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        int a = os::open_file(file(0).c_str(), os::Access::ReadWrite, os::Share::Shared);
        ASSERT_GE(a, 0);
        ASSERT_EQ(os::lock_byte(a, KR_SHAREBYTE0 + 3), 0);
        ASSERT_EQ(os::close_file(a), 0);
        int b = os::open_file(file(1).c_str(), os::Access::ReadWrite, os::Share::Exclusive);
        ASSERT_GE(b, 0) << "the other mount's close has not reached the server";
        ASSERT_EQ(os::lock_byte(b, KR_SHAREBYTE0 + 3), 0);
        ASSERT_EQ(os::close_file(b), 0);
    }
}

// On a system without a commit call a grown file is committed by closing
// and opening it again, which lets go of every byte lock: the share slot
// must be taken back, and the other machine must see what was written.
TEST_F(Netfs, CommitByReopeningKeepsTheShareSlot) {
    nol::os::seam::set_version({3, 10});
    ASSERT_EQ(open_shared(&h_, 0), 0);
    ASSERT_EQ(h_.shrslot, 0);
    std::string data(900, 'x');
    ASSERT_EQ(STRTWRIT(&h_), 0);
    for (int i = 0; i < 40; ++i) {
        std::string key = "grow" + std::to_string(100 + i);
        ASSERT_EQ(CUNQADD(&h_, 1, key.c_str(), i, data.data(), static_cast<int16_t>(data.size())), 0);
    }
    ASSERT_TRUE(h_.grown);
    ASSERT_EQ(ENDWRIT(&h_), 0);
    EXPECT_FALSE(h_.grown);
    EXPECT_EQ(TESTSHRBYTE(&h_, 0), 0);

    Child other([&](Child& me) {
        IDXFILE h{};
        bool ok = open_shared(&h, 1) == 0;
        me.say(ok ? h.shrslot : 255);
        me.say(ok && CFIND(&h, 1, "grow139", 39, nullptr, 0) == 0);
        me.say(ok && MCLOSE(&h) == 0);
    });
    EXPECT_EQ(other.hear(), 1) << "slot 0 is still held";
    EXPECT_EQ(other.hear(), 1) << "the other mount finds the last key";
    EXPECT_EQ(other.hear(), 1);
    EXPECT_EQ(other.finish(), 0);
}

TEST_F(Netfs, RecordNumbersAreDistinctAcrossMounts) {
    constexpr int kProcs = 4, kEach = 60;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcs; ++p) {
        const std::string out = path(0, "numbers." + std::to_string(p));
        children.push_back(std::make_unique<Child>([=, this](Child& me) {
            IDXFILE h{};
            if (open_shared(&h, p % 2) != 0) ::_exit(1);
            me.hear();
            FILE* f = std::fopen(out.c_str(), "w");
            if (!f) ::_exit(2);
            for (int i = 0; i < kEach; ++i) {
                if (CNEXTREC(&h) != 0) ::_exit(3);
                std::fprintf(f, "%d\n", static_cast<int>(h.reqrcval));
            }
            std::fclose(f);
            ::_exit(MCLOSE(&h) == 0 ? 0 : 4);
        }));
    }
    for (auto& c : children) c->say(1);
    for (auto& c : children) ASSERT_EQ(c->finish(), 0);
    std::set<int> seen;
    for (int p = 0; p < kProcs; ++p) {
        FILE* f = std::fopen(path(1, "numbers." + std::to_string(p)).c_str(), "r");
        ASSERT_NE(f, nullptr);
        int n = 0, count = 0;
        while (std::fscanf(f, "%d", &n) == 1) {
            EXPECT_TRUE(seen.insert(n).second) << "record number " << n << " given twice";
            ++count;
        }
        std::fclose(f);
        EXPECT_EQ(count, kEach);
    }
    ASSERT_EQ(seen.size(), size_t{kProcs * kEach});
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kProcs * kEach) << "no number is skipped";
}

TEST_F(Netfs, SemaphoresAndRecordLocksAreSeenAcrossMounts) {
    Child a([&](Child& me) {
        IDXFILE h{};
        if (open_shared(&h, 0) != 0) ::_exit(1);
        me.say(-MSETSEMA(&h, kSem, 1, h.shrslot));
        me.say(-CFIND(&h, 1, "beta", 1, nullptr, 0));
        me.say(-MSETLOCK(&h, 1));
        me.hear();
        me.say(-MCLRSEMA(&h, kSem, 1, h.shrslot));
        me.say(-MCLRLOCK(&h, 1));
        me.hear();
        me.say(-MTSTSEMA(&h, kSem, 1, h.shrslot));
        me.say(-MCLOSE(&h));
    });
    ASSERT_EQ(heard_status(a), 0);
    ASSERT_EQ(heard_status(a), 0);
    ASSERT_EQ(heard_status(a), 0);

    ASSERT_EQ(open_shared(&h_, 1), 0);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), KR_LOCKED);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, h_.shrslot), KR_LOCKED);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 2, h_.shrslot), 0);
    ASSERT_EQ(CFIND(&h_, 1, "beta", 1, nullptr, 0), 0);
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKED);
    EXPECT_EQ(MSETLOCK(&h_, 1), KR_LOCKED);
    ASSERT_EQ(CFIND(&h_, 1, "gamma", 1, nullptr, 0), 0);
    EXPECT_EQ(MSETLOCK(&h_, 1), 0) << "another entry is another lock";

    a.say(1);
    EXPECT_EQ(heard_status(a), 0);
    EXPECT_EQ(heard_status(a), 0);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);
    ASSERT_EQ(CFIND(&h_, 1, "beta", 1, nullptr, 0), 0);
    EXPECT_EQ(MSETLOCK(&h_, 1), 0);
    a.say(1);
    EXPECT_EQ(heard_status(a), KR_LOCKED) << "now held from the second mount";
    EXPECT_EQ(heard_status(a), 0);
    EXPECT_EQ(a.finish(), 0);
}

// Committing a grown file by closing and opening it again lets go of the
// share byte for a moment: the other machine must not take the committing
// program for dead then and sweep its record lock.
TEST_F(Netfs, ARecordLockOutlivesACommitByReopening) {
    constexpr int kGrowths = 40;
    Child a([&](Child& me) {
        nol::os::seam::set_version({3, 10});
        nol::forget_system_version();
        IDXFILE h{};
        bool ok = open_shared(&h, 1) == 0 && CFIND(&h, 1, "beta", 1, nullptr, 0) == 0 && MSETLOCK(&h, 1) == 0;
        me.say(ok);
        me.hear();
        std::string data(900, 'x');
        for (int i = 0; ok && i < kGrowths; ++i) {
            std::string key = "grow" + std::to_string(100 + i);
            ok = CUNQADD(&h, 2, key.c_str(), i, data.data(), static_cast<int16_t>(data.size())) == 0;
        }
        me.say(ok);
        me.hear();
        ok = ok && MTSTLOCK(&h, 1) == KR_LOCKMINE;
        me.say(ok);
        me.say(MCLOSE(&h) == 0);
    });
    ASSERT_EQ(a.hear(), 1);
    ASSERT_EQ(open_shared(&h_, 0), 0);
    ASSERT_EQ(CFIND(&h_, 1, "beta", 1, nullptr, 0), 0);
    a.say(1);
    int free_seen = 0;
    for (int i = 0; i < kGrowths; ++i)
        if (MTSTLOCK(&h_, 1) != KR_LOCKED) ++free_seen;
    EXPECT_EQ(a.hear(), 1) << "the holder's adds, each committed by reopening";
    EXPECT_EQ(free_seen, 0) << "the lock looked free while its holder committed";
    a.say(1);
    EXPECT_EQ(a.hear(), 1) << "the holder still holds its lock";
    EXPECT_EQ(a.hear(), 1);
    EXPECT_EQ(a.finish(), 0);
}

// A program killed in the middle of a change on one machine: the other
// takes the update lock once the server has let go of the dead program's
// locks, finds its slot free, and sweeps its semaphore and record lock when
// it meets them.
TEST_F(Netfs, KilledProgramOnOneMountBlocksNothingOnTheOther) {
    ASSERT_EQ(open_shared(&h_, 1), 0);
    Child a([&](Child& me) {
        IDXFILE h{};
        bool ok = open_shared(&h, 0) == 0 && MSETSEMA(&h, kSem, 1, h.shrslot) == 0 &&
                  CFIND(&h, 1, "alpha", 1, nullptr, 0) == 0 && MSETLOCK(&h, 1) == 0 &&
                  STRTWRIT(&h) == 0;
        me.say(ok ? h.shrslot : 255);
        me.hear();  // killed while waiting here, holding the update lock
    });
    const int16_t a_slot = static_cast<int16_t>(a.hear());
    ASSERT_EQ(a_slot, 1);
    EXPECT_EQ(TESTSHRBYTE(&h_, a_slot), 0);
    a.kill();

    // The dead program's client tells the server after the program is
    // gone, so the slot may still look held for a moment; it comes free
    // within the wait of one lock.
    ASSERT_EQ(LOCKBYTE(&h_, nol::share_byte(a_slot)), 0);
    ASSERT_EQ(UNLOCKBYTE(&h_, nol::share_byte(a_slot)), 0);
    EXPECT_EQ(TESTSHRBYTE(&h_, a_slot), -1);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, h_.shrslot), KR_LOCKFREE);
    ASSERT_EQ(CFIND(&h_, 1, "alpha", 1, nullptr, 0), 0);
    EXPECT_EQ(MSETLOCK(&h_, 1), 0);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);

    // A new opener on the dead program's mount takes its slot again.
    Child b([&](Child& me) {
        IDXFILE h{};
        me.say(open_shared(&h, 0) == 0 ? h.shrslot : 255);
        me.say(MCLOSE(&h) == 0);
    });
    EXPECT_EQ(b.hear(), a_slot);
    EXPECT_EQ(b.hear(), 1);
    EXPECT_EQ(b.finish(), 0);
}

// An opener checks the header against the file's length. A client that
// had the file open before another machine grew it must not report the
// file damaged from the length it still remembers.
TEST_F(Netfs, OpenAfterTheOtherMountGrewTheFileSeesItsLength) {
    Child reader([&](Child& me) {
        IDXFILE h{};
        bool ok = open_shared(&h, 1) == 0 && CFIND(&h, 1, "alpha", 1, nullptr, 0) == 0;
        me.say(ok);
        me.hear();
        IDXFILE late{};
        me.say(-open_shared(&late, 1));
        me.say(-CFIND(&h, 1, "grow139", 39, nullptr, 0));
        me.say(-MCLOSE(&late));
        me.say(-MCLOSE(&h));
    });
    ASSERT_EQ(reader.hear(), 1);
    ASSERT_EQ(open_shared(&h_, 0), 0);
    std::string data(900, 'x');
    for (int i = 0; i < 40; ++i) {
        std::string key = "grow" + std::to_string(100 + i);
        ASSERT_EQ(CUNQADD(&h_, 1, key.c_str(), i, data.data(), static_cast<int16_t>(data.size())), 0);
    }
    reader.say(1);
    EXPECT_EQ(heard_status(reader), 0) << "a second open on the mount that saw the file short";
    EXPECT_EQ(heard_status(reader), 0);
    EXPECT_EQ(heard_status(reader), 0);
    EXPECT_EQ(heard_status(reader), 0);
    EXPECT_EQ(reader.finish(), 0);
}

// A writer on one mount changes data, grows the tree and deletes; a reader
// on the other keeps a small cache and a cursor between the changes. Every
// call of the reader must see the file as the writer left it: no node from
// its cache or its client's, no header from before the change.
TEST_F(Netfs, ReaderOnOneMountNeverSeesAStaleNode) {
    constexpr int kRounds = 20, kPerRound = 10;
    auto key_of = [](int n) {
        char k[16];
        std::snprintf(k, sizeof k, "k%04d", n);
        return std::string(k);
    };
    auto data_of = [](int n, int round) { return std::to_string(round) + "/" + std::string(40 + n % 50, 'd'); };
    Child writer([&](Child& me) {
        IDXFILE h{};
        if (KRBUFNUM(8) != 0 || open_shared(&h, 0) != 0) ::_exit(1);
        for (int round = 1; round <= kRounds; ++round) {
            if (me.hear() != 1) ::_exit(2);
            bool ok = true;
            for (int i = 0; i < kPerRound; ++i) {
                // New keys spread over the whole range, so nodes split
                // everywhere; the older half of them changes its data.
                int n = i * kRounds + round;
                std::string d = data_of(n, round);
                ok = ok && CUNQADD(&h, 1, key_of(n).c_str(), n, d.data(), static_cast<int16_t>(d.size())) == 0;
                if (round > 1) {
                    int old = i * kRounds + round - 1;
                    std::string c = data_of(old, round);
                    ok = ok && CCHANGE(&h, 1, key_of(old).c_str(), old, c.data(), static_cast<int16_t>(c.size())) == 0;
                }
            }
            // And the old key of slot 0 of every round goes.
            if (round > 2) ok = ok && CDELETE(&h, 1, key_of(round - 2).c_str(), round - 2) == 0;
            me.say(ok);
        }
        ::_exit(MCLOSE(&h) == 0 ? 0 : 3);
    });

    ASSERT_EQ(KRBUFNUM(6), 0);
    ASSERT_EQ(open_shared(&h_, 1), 0);
    std::set<int> present;
    std::vector<char> buf(256);
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // The reader rests inside the range before the change.
        std::string rest = key_of(kRounds * kPerRound / 2);
        int16_t at = CFIND(&h_, 1, rest.c_str(), 0, buf.data(), 0);
        std::string before = at >= 0 && at != 2 ? std::string(static_cast<const char*>(h_.reqkey)) : "";

        writer.say(1);
        ASSERT_EQ(writer.hear(), 1);
        for (int i = 0; i < kPerRound; ++i) present.insert(i * kRounds + round);
        if (round > 2) present.erase(round - 2);

        if (!before.empty()) {
            // The position is found again by key: the next key is the
            // first present one beyond it.
            ASSERT_EQ(CNEXT(&h_, 1, buf.data(), static_cast<int16_t>(buf.size())), 0);
            auto next = present.upper_bound(std::stoi(before.substr(1)));
            ASSERT_NE(next, present.end());
            EXPECT_EQ(std::string(static_cast<const char*>(h_.reqkey)), key_of(*next));
        }
        for (int i = 0; i < kPerRound; ++i) {
            int n = i * kRounds + round;
            ASSERT_EQ(CFIND(&h_, 1, key_of(n).c_str(), n, buf.data(), static_cast<int16_t>(buf.size())), 0)
                << key_of(n);
            std::string d = data_of(n, round);
            ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(h_.retdatalen)), d) << key_of(n);
            if (round > 1) {
                int old = i * kRounds + round - 1;
                ASSERT_EQ(CFIND(&h_, 1, key_of(old).c_str(), old, buf.data(), static_cast<int16_t>(buf.size())), 0);
                EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(h_.retdatalen)), data_of(old, round))
                    << "stale data of " << key_of(old);
            }
        }
        if (round > 2) {
            EXPECT_NE(CFIND(&h_, 1, key_of(round - 2).c_str(), round - 2, nullptr, 0), 0)
                << "a deleted key is still found";
        }
        // A whole walk holds exactly the present keys, in order: under one
        // read bracket, and now and then call by call.
        std::vector<std::string> walked;
        const bool bracket = round % 5 != 0;
        if (bracket) {
            ASSERT_EQ(STRTREAD(&h_), 0);
        }
        for (int16_t rc = CFIRST(&h_, 1, buf.data(), 0); rc == 0; rc = CNEXT(&h_, 1, buf.data(), 0))
            walked.emplace_back(static_cast<const char*>(h_.reqkey));
        if (bracket) {
            ASSERT_EQ(ENDREAD(&h_), 0);
        }
        std::vector<std::string> want{"alpha", "beta", "gamma"};
        for (int n : present) want.push_back(key_of(n));
        std::sort(want.begin(), want.end());
        ASSERT_EQ(walked, want);
    }
    EXPECT_EQ(writer.finish(), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(KRBUFNUM(10), 0);
}

}  // namespace
