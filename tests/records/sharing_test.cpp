// Record locks of a data file between real processes on one shared file.
#include <noldb3.h>

#include <gtest/gtest.h>

#include "platform/child.h"
#include "record_fixture.h"

namespace {

using namespace records_test;
using nol::test::Child;

class SharedRecords : public DataFile {
protected:
    void SetUp() override {
        DataFile::SetUp();
        for (int id = 1; id <= 2; ++id) ASSERT_EQ(add(make_rec(id, "n", 1)), 0);
        reopen('S');
    }
    // A child that opens the file shared, locks record `id` and holds it
    // until told; it says 1 once it holds the lock.
    std::unique_ptr<Child> holder(int32_t id) {
        return std::make_unique<Child>([this, id](Child& me) {
            IDXFILE h{};
            uint8_t buf[1024];
            if (open(&h, buf, sizeof buf, 'S') != 0) me.say(0);
            me.say(find_id(id, 1, &h) == 0 && MSETREC(&h) == 0);
            me.hear();
            me.say(MCLRREC(&h) == 0);
            me.hear();
            MCLOSE(&h);
        });
    }
};

TEST_F(SharedRecords, ChangesNeedTheRecordLock) {
    ASSERT_EQ(find_id(1), 0);
    Rec r = make_rec(1, "changed", 1, 5, "t");
    Fields f(&r);
    EXPECT_EQ(DUPDATE(&h_, f.for_write()), KR_NORECLOCK);
    EXPECT_EQ(h_.status, KR_NORECLOCK);
    EXPECT_EQ(DDELETE(&h_, f.for_write()), KR_NORECLOCK);
    ASSERT_EQ(MSETREC(&h_), 0);
    EXPECT_EQ(h_.lockrec, 1);
    EXPECT_EQ(MTSTREC(&h_), KR_LOCKMINE);
    ASSERT_EQ(DUPDATE(&h_, f.for_write()), 0);
    // The change kept the lock: a second one needs no new MSETREC.
    ASSERT_EQ(DUPDATE(&h_, f.for_write()), 0);
    EXPECT_TRUE(read().second == r);
    ASSERT_EQ(DDELETE(&h_, f.for_write()), 0);
    EXPECT_EQ(h_.lockrec, -1);
    EXPECT_EQ(find_id(1), KR_NOTFOUND);
}

TEST_F(SharedRecords, AnotherProgramsLockIsRespected) {
    auto other = holder(2);
    ASSERT_EQ(other->hear(), 1);
    ASSERT_EQ(find_id(2), 0);
    EXPECT_EQ(MSETREC(&h_), KR_LOCKED);
    EXPECT_EQ(h_.lockrec, -1);
    EXPECT_EQ(MTSTREC(&h_), KR_LOCKED);
    // Record 1 is free meanwhile.
    ASSERT_EQ(find_id(1), 0);
    EXPECT_EQ(MTSTREC(&h_), KR_LOCKFREE);
    EXPECT_EQ(MSETREC(&h_), 0);
    EXPECT_EQ(MCLRREC(&h_), 0);

    other->say(1);
    ASSERT_EQ(other->hear(), 1);
    ASSERT_EQ(find_id(2), 0);
    EXPECT_EQ(MSETREC(&h_), 0);
    other->say(1);
    EXPECT_EQ(other->finish(), 0);
}

TEST_F(SharedRecords, AChangeWithoutTheLockStillGivesUpTheOneHeld) {
    // Record 1 locked, record 2 changed with the lock waived: the change
    // looks at record 2's lock and so lets go of record 1's.
    ASSERT_EQ(find_id(1), 0);
    ASSERT_EQ(MSETREC(&h_), 0);
    h_.lockoptional = 1;
    ASSERT_EQ(find_id(2), 0);
    Rec r = make_rec(2, "changed", 1);
    Fields f(&r);
    ASSERT_EQ(DUPDATE(&h_, f.for_write()), 0);
    Child other([this](Child& me) {
        IDXFILE h{};
        uint8_t buf[1024];
        me.say(open(&h, buf, sizeof buf, 'S') == 0 && find_id(1, 1, &h) == 0 &&
               MSETREC(&h) == 0);
        MCLOSE(&h);
    });
    EXPECT_EQ(other.hear(), 1) << "record 1 is free for another program";
    EXPECT_EQ(other.finish(), 0);
}

TEST_F(SharedRecords, AKilledHolderKeepsNoRecordLocked) {
    auto other = holder(2);
    ASSERT_EQ(other->hear(), 1);
    ASSERT_EQ(find_id(2), 0);
    ASSERT_EQ(MSETREC(&h_), KR_LOCKED);
    other->kill();
    ASSERT_EQ(find_id(2), 0);
    EXPECT_EQ(MSETREC(&h_), 0);
    EXPECT_EQ(h_.lockrec, 2);
    Rec r = make_rec(2, "mine", 1);
    Fields f(&r);
    EXPECT_EQ(DUPDATE(&h_, f.for_write()), 0);
}

}  // namespace
