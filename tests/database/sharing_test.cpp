// Two programs on one database through the database calls, and a database
// read back by a fresh process.
#include <noldb3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "database_fixture.h"
#include "platform/child.h"
#include "tools/run_program.h"

namespace database_test {
namespace {

constexpr int kCounters = 10;  // records both programs change

// How much each program does: `adds` records of its own, and at `changes`
// of them one counter change and one change of an earlier record of its own.
struct Load {
    int adds;
    int changes;
};

std::string own_name(char who, int i) { return std::string(1, who) + std::to_string(i); }
std::string counter_name(int k) { return "counter" + std::to_string(k); }
// Own record i is changed at add 2i or 2i + 1, whichever changes anything.
bool changed(int i, const Load& load) {
    const int step = load.adds / load.changes;
    for (int at : {2 * i, 2 * i + 1})
        if (at < load.adds && at % step == 0) return true;
    return false;
}
std::string moved_city(char who) { return std::string("moved-") + who; }

// Finds record `name`, and changes it by `edit` under its record lock.
// Empty when every call succeeded, else what failed.
template <typename Edit>
std::string change(DBHANDLE* db, const std::string& name, Edit edit) {
    auto failed = [&](const char* call) { return std::string(call) + " " + name + " -> " + std::to_string(db->dbstatus); };
    Customer r;
    if (DBRECORDFIND(db, kName, name.c_str(), 1) != 1) return failed("find");
    if (DBRECORDLOCK(db) != 1) return failed("lock");
    if (DBRECORDREAD(db, r.list) != 1) return failed("read");
    edit(r);
    if (DBRECORDUPDATE(db, r.list) != 1) return failed("update");
    if (DBRECORDUNLOCK(db) != 1) return failed("unlock");
    return "";
}

// One program's share of the work: adds under its own prefix, counter
// changes and moves of its own records (a changed key) under the record
// lock. Empty when every call succeeded, else what failed.
std::string work(DBHANDLE* db, char who, const Load& load) {
    const int step = load.adds / load.changes;
    Customer c;
    for (int i = 0; i < load.adds; ++i) {
        c.set(own_name(who, i), std::string(1, who), i);
        if (DBRECORDADD(db, c.list) != 1) return "add " + own_name(who, i) + " -> " + std::to_string(db->dbstatus);
        if (i % step != 0) continue;
        std::string what = change(db, counter_name(i / step % kCounters), [](Customer& r) { ++r.balance; });
        if (what.empty())
            what = change(db, own_name(who, i / 2), [&](Customer& r) {
                r.set(r.name, moved_city(who), -(i / 2) - 1);
            });
        if (!what.empty()) return what;
    }
    return "";
}

// Records by name: city and balance.
using Records = std::map<std::string, std::pair<std::string, int32_t>>;

// Walks key number `keynum` from the first key to the last, reading every
// record it leads to: each record must come exactly once, in key order.
// The records by name.
Records walk(DBHANDLE* db, int16_t keynum) {
    Records seen;
    std::set<int32_t> numbers;
    std::string last;
    for (int16_t mode = 3; DBRECORDSKIP(db, keynum, mode) == 1; mode = 1) {
        Customer r;
        EXPECT_EQ(DBRECORDREAD(db, r.list), 1) << "key " << keynum << " leads to a missing record after " << last
                                                << ": " << db->dbstatus;
        const std::string key = keynum == kName ? r.name : r.city;
        EXPECT_LE(last, key) << "key " << keynum << " leads to a record whose field is not its key";
        last = key;
        EXPECT_TRUE(numbers.insert(DBRECORDGET(db)).second) << "key " << keynum << " holds " << r.name << " twice";
        seen[r.name] = {r.city, r.balance};
    }
    EXPECT_EQ(db->dbstatus, KR_NOTFOUND) << "walk of key " << keynum << " ended early";
    return seen;
}

// The records that differ from those wanted, for a failure message.
std::string differences(const Records& got, const Records& want) {
    std::string out;
    auto show = [](const Records& in, const std::string& name) {
        auto it = in.find(name);
        return it == in.end() ? std::string("none") : it->second.first + "/" + std::to_string(it->second.second);
    };
    std::set<std::string> names;
    for (const auto* in : {&got, &want})
        for (const auto& entry : *in) names.insert(entry.first);
    for (const std::string& name : names)
        if (show(got, name) != show(want, name)) out += " " + name + ": " + show(got, name) + " for " + show(want, name);
    return out;
}

// Two programs on one database, this one on `db` and the other opening
// `other_file` (the same file, perhaps through another mount), each adding and changing records: afterwards every add and
// change is there, every record under each of its keys once and no key
// without its record, and the file sound. Last, a record locked by the
// other program is refused to this one.
void share_one_database(DBHANDLE* db, const std::string& other_file, const Load& load) {
    for (int k = 0; k < kCounters; ++k) {
        Customer c;
        c.set(counter_name(k), "counter", 0);
        ASSERT_EQ(DBRECORDADD(db, c.list), 1) << db->dbstatus;
    }
    nol::test::Child other([&](nol::test::Child& me) {
        DBCONTEXT* ctx = nullptr;
        DBHANDLE odb;
        static uint8_t buf[1024];
        if (DBINIT(&ctx) != 1) ::_exit(1);
        if (DBOPEN(ctx, &odb, buf, sizeof buf, other_file.c_str(), DBF_RETRY, kId32, kId16) != 1) ::_exit(2);
        me.say(1);
        me.hear();
        const std::string what = work(&odb, 'c', load);
        if (!what.empty()) {
            std::fprintf(stderr, "other program: %s\n", what.c_str());
            ::_exit(3);
        }
        me.say(1);
        me.hear();  // this program's work is done too
        if (DBRECORDFIND(&odb, kName, counter_name(0).c_str(), 1) != 1 || DBRECORDLOCK(&odb) != 1) ::_exit(4);
        me.say(1);
        me.hear();
        ::_exit(DBCLOSE(&odb) == 1 && DBDONE(&ctx) == 1 ? 0 : 5);
    });
    ASSERT_EQ(other.hear(), 1);
    other.say(1);
    ASSERT_EQ(work(db, 'p', load), "");
    ASSERT_EQ(other.hear(), 1) << "the other program's work";
    other.say(1);
    ASSERT_EQ(other.hear(), 1) << "the other program's lock";

    // The other program holds the lock of counter 0; the wait for it runs
    // out on the controlled clock.
    nol::os::seam::set_clock(1000);
    ASSERT_EQ(DBRECORDFIND(db, kName, counter_name(0).c_str(), 1), 1);
    EXPECT_EQ(DBRECORDTEST(db), KR_LOCKED);
    EXPECT_EQ(DBRECORDLOCK(db), 0);
    EXPECT_EQ(db->dbstatus, KR_LOCKED);
    nol::os::seam::use_real_clock();
    other.say(1);
    ASSERT_EQ(other.finish(), 0);

    Records want;
    for (int k = 0; k < kCounters; ++k) want[counter_name(k)] = {"counter", 0};
    for (char who : {'p', 'c'}) {
        for (int i = 0; i < load.adds; ++i) {
            want[own_name(who, i)] =
                changed(i, load) ? std::pair{moved_city(who), -i - 1} : std::pair{std::string(1, who), i};
        }
    }
    EXPECT_EQ(DBRECORDCOUNT(db), static_cast<int32_t>(want.size()));
    for (int16_t keynum : {kName, kCity}) {
        SCOPED_TRACE(keynum);
        auto got = walk(db, keynum);
        int32_t changes = 0;
        for (int k = 0; k < kCounters; ++k) {
            changes += got[counter_name(k)].second;
            got[counter_name(k)].second = 0;
        }
        EXPECT_EQ(changes, 2 * load.changes) << "no change of a counter lost";
        EXPECT_EQ(differences(got, want), "") << "the records are not those added and changed";
    }
    const nol::TreeReport report = nol::check_structure(&db->dbfile);
    EXPECT_TRUE(report.sound()) << nol::describe(report);
}

TEST_F(Database, TwoProgramsAddAndChangeWithoutLosingAnything) {
    create_and_open(DBF_RETRY);
    share_one_database(&db_, file_, {1000, 200});
}

// The same on two mounts of a network volume, as on two machines.
using NetDatabase = DatabaseIn<nol::test::NetDir>;

TEST_F(NetDatabase, TwoProgramsOnTwoMountsAddAndChangeWithoutLosingAnything) {
    create_and_open(DBF_RETRY);
    share_one_database(&db_, path(1, "customers.db"), {150, 50});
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
