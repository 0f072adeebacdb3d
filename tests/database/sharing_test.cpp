// Two programs on one database through the database calls, and a database
// read back by a fresh process.
#include <noldb3.h>

#include <cstdlib>
#include <set>
#include <string>

#include "database_fixture.h"
#include "platform/child.h"
#include "tools/run_program.h"

namespace database_test {
namespace {

constexpr int kAdds = 1000;      // records each program adds
constexpr int kCounters = 10;    // records both programs change
constexpr int kChanges = 200;    // changes of a counter by each program

// One program's share of the work: adds under its own prefix, and counter
// changes under the record lock. 0 when every call succeeded.
int work(DBHANDLE* db, char who) {
    Customer c;
    for (int i = 0; i < kAdds; ++i) {
        c.set(std::string(1, who) + std::to_string(i), std::string(1, who), i);
        if (DBRECORDADD(db, c.list) != 1) return 10;
        if (i % (kAdds / kChanges) != 0) continue;
        const std::string counter = "counter" + std::to_string(i % kCounters);
        Customer r;
        if (DBRECORDFIND(db, kName, counter.c_str(), 1) != 1) return 11;
        if (DBRECORDLOCK(db) != 1) return 12;
        if (DBRECORDREAD(db, r.list) != 1) return 13;
        ++r.balance;
        if (DBRECORDUPDATE(db, r.list) != 1) return 14;
        if (DBRECORDUNLOCK(db) != 1) return 15;
    }
    return 0;
}

int count_keys(DBHANDLE* db, int16_t keynum) {
    int n = 0;
    for (int16_t mode = 3; DBRECORDSKIP(db, keynum, mode) == 1; mode = 1) ++n;
    return n;
}

TEST_F(Database, TwoProgramsAddAndChangeWithoutLosingAnything) {
    create_and_open(DBF_RETRY);
    for (int k = 0; k < kCounters; ++k) add("counter" + std::to_string(k), "counter", 0);

    nol::test::Child other([&](nol::test::Child& c) {
        DBCONTEXT* ctx = nullptr;
        DBHANDLE db;
        static uint8_t buf[1024];
        if (DBINIT(&ctx) != 1) ::_exit(1);
        if (DBOPEN(ctx, &db, buf, sizeof buf, file_.c_str(), DBF_RETRY, kId32, kId16) != 1)
            ::_exit(2);
        c.say(1);
        c.hear();
        const int rc = work(&db, 'c');
        if (DBCLOSE(&db) != 1) ::_exit(3);
        ::_exit(rc);
    });
    ASSERT_EQ(other.hear(), 1);
    other.say(1);
    EXPECT_EQ(work(&db_, 'p'), 0) << db_.dbstatus;
    ASSERT_EQ(other.finish(), 0);

    const int records = kCounters + 2 * kAdds;
    EXPECT_EQ(DBRECORDCOUNT(&db_), records);
    EXPECT_EQ(count_keys(&db_, kName), records) << "every record under its name";
    EXPECT_EQ(count_keys(&db_, kCity), records) << "and under its city";
    for (char who : {'p', 'c'}) {
        for (int i = 0; i < kAdds; ++i) {
            const std::string name = std::string(1, who) + std::to_string(i);
            ASSERT_EQ(DBRECORDFIND(&db_, kName, name.c_str(), 1), 1) << name;
            Customer r;
            ASSERT_EQ(DBRECORDREAD(&db_, r.list), 1) << name;
            ASSERT_EQ(r.balance, i) << name;
        }
    }
    int32_t changes = 0;
    for (int k = 0; k < kCounters; ++k) {
        const std::string counter = "counter" + std::to_string(k);
        ASSERT_EQ(DBRECORDFIND(&db_, kName, counter.c_str(), 1), 1);
        Customer r;
        ASSERT_EQ(DBRECORDREAD(&db_, r.list), 1);
        changes += r.balance;
    }
    EXPECT_EQ(changes, 2 * kChanges) << "no change lost";
    expect_sound();
}

// Run by the test below in a process of its own: opens the database named
// in the environment with only the identifier and the field list.
TEST(FreshProcess, DISABLED_ReadsBack) {
    const char* file = std::getenv("NOLDB3_READBACK");
    ASSERT_NE(file, nullptr);
    DBCONTEXT* ctx = nullptr;
    ASSERT_EQ(DBINIT(&ctx), 1);
    DBHANDLE db;
    static uint8_t buf[1024];
    ASSERT_EQ(DBOPEN(ctx, &db, buf, sizeof buf, file, 0, kId32, kId16), 1) << db.dbstatus;
    Customer c;
    ASSERT_EQ(DBRECORDFIND(&db, kName, "olga", 1), 1);
    ASSERT_EQ(DBRECORDREAD(&db, c.list), 1);
    EXPECT_STREQ(c.city, "lima");
    EXPECT_EQ(c.balance, -42);
    EXPECT_EQ(DBRECORDCOUNT(&db), 2);
    EXPECT_EQ(DBCLOSE(&db), 1);
    DBDONE(&ctx);
}

TEST_F(Database, AFreshProcessReadsTheFileBack) {
    ASSERT_EQ(create(DBF_EXCL), 1);
    add("olga", "lima", -42);
    add("pete", "oslo", 7);
    ASSERT_EQ(DBCLOSE(&db_), 1);
    ::setenv("NOLDB3_READBACK", file_.c_str(), 1);
    const nol::test::Ran ran = nol::test::run_program(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=FreshProcess.*"});
    ::unsetenv("NOLDB3_READBACK");
    EXPECT_EQ(ran.status, 0) << ran;
    EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran;
}

TEST_F(Database, TheOrderBookExampleRunsToItsEnd) {
    const nol::test::Ran ran = nol::test::run_program({NOLDB3_ORDERS, path("orders.db")});
    ASSERT_EQ(ran.status, 0) << ran;
    EXPECT_NE(ran.out.find("greater or equal   C250: C300, Cedar plc (status 2)"), std::string::npos)
        << ran;
    EXPECT_NE(ran.out.find("open with another identifier: -201"), std::string::npos) << ran;
    EXPECT_NE(ran.out.find("reopened: 6 records"), std::string::npos) << ran;
}

}  // namespace
}  // namespace database_test
