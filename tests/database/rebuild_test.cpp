// A database by name: its header record read even when its tree is
// damaged, and its rebuild through NAME.$$$, which leaves under the
// database's name either the old file or the whole new one, whatever
// fails and wherever the program dies; in both byte orders.
#include <noldb3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "btree/tree_builder.h"
#include "database/rebuild.h"
#include "database_fixture.h"
#include "platform/child.h"
#include "records/datafile.h"
#include "storage/byteorder.h"
#include "storage/header.h"

namespace database_test {
namespace {

namespace seam = nol::os::seam;
using btree_test::Item;
using seam::Op;
using Bytes = std::vector<uint8_t>;

constexpr int kCustomers = 300;

// The progress callback is a plain function without a context argument, so its calls are gathered
// in a global that SetUp empties for each test.
std::vector<std::pair<int16_t, int32_t>> g_progress;
void record_progress(int16_t stage, int32_t count) { g_progress.emplace_back(stage, count); }

// SetUp keeps three things to compare with: old_, the file byte for byte; items_, what its leaves
// hold; and header_record_, its custom area. A test that alters the file on purpose has to refresh
// whichever of them it still relies on, since unchanged() and expect_rebuilt() judge against them.
// The parameter is the file's byte order.
class Rebuild : public Database, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Database::SetUp();
        temp_ = nol::temp_name_for(file_);
        g_progress.clear();
        make_database();
        // An ASSERT inside make_database() ends just that function, so SetUp has to look for the
        // failure itself before it reads the file.
        if (HasFatalFailure()) return;
        old_ = nol::test::read_file(file_);
        items_ = btree_test::item_set(btree_test::raw_leaf_items(file_));
    }

    // A database in the byte order of the parameter, with customers in a
    // tree of several levels and a header record of its own.
    void make_database() {
        const int16_t order = static_cast<int16_t>(GetParam());
        IDXFILE* h = &db_.dbfile;
        ASSERT_EQ(_DBCREATE(h, file_.c_str(), recbuf_, sizeof recbuf_, 'E', order, nullptr), 0);
        uint8_t custom[512];
        identifier_block(custom);
        std::memcpy(custom, "orders v2", 9);
        // The lower layer stores the custom area untouched, so the identifier is turned into the
        // file's order here; DBOPEN expects it that way.
        const int32_t id32 = LTOINTEL(kId32, h->byteorder);
        const int16_t id16 = STOINTEL(kId16, h->byteorder);
        std::memcpy(custom + 506, &id32, 4);
        std::memcpy(custom + 510, &id16, 2);
        // The expected record is kept in the file's order, because DBGETHEADERINFORMATION hands
        // the bytes over unconverted.
        std::memcpy(header_record_, custom, sizeof custom);
        ASSERT_EQ(CSETCUST(h, custom, 512), 0);
        ASSERT_EQ(DMCLOSE(h), 0);
        ASSERT_EQ(open(&db_, DBF_EXCL), 1) << db_.dbstatus;
        for (int i = 0; i < kCustomers; ++i) add("customer " + std::to_string(i), "city " + std::to_string(i % 7), i);
        ASSERT_EQ(DBCLOSE(&db_), 1);
    }
    // DBREBUILD returns 0 for success and a KR_ code for a refusal, unlike DBOPEN and the record
    // calls, which return 1 and leave the reason in dbstatus.
    int16_t rebuild(int32_t id32 = kId32, int16_t id16 = kId16, DBPROGRESSPROC p = nullptr) {
        return DBREBUILD(ctx_, file_.c_str(), id32, id16, p);
    }
    // One header block comes first, then nodes of equal length. The count covers each slot in the
    // file, whether the tree uses it or not.
    int32_t slots() const { return static_cast<int32_t>((std::filesystem::file_size(file_) - KR_BLOCKLEN) / KR_NODELEN); }
    // The file's node headers in the machine's order.
    NODEIMAGE node(int32_t n) const {
        const Bytes f = nol::test::read_file(file_);
        NODEIMAGE img{};
        std::memcpy(&img, f.data() + nol::node_offset(n), KR_NODELEN);
        NODETONATIVE(&img, f.data() + 520);
        return img;
    }
    void overwrite(int64_t at, const Bytes& bytes) {
        // Opening for both in and out keeps the existing content; output alone would truncate the
        // file to nothing before the write.
        std::fstream f(file_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Entries the search cannot read in every interior node, root included.
    void damage_interior_nodes() {
        // The first 18 bytes of a node are its header and are spared: the level stays readable, so
        // the rebuild can still tell these nodes from the leaves, which keep their entries.
        for (int32_t n = 0; n < slots(); ++n)
            if (node(n).level > 0) overwrite(nol::node_offset(n) + 18, Bytes(64, 0xEE));
    }
    // A sound file under the database's name holding what the old leaves
    // held, with the old header values, found through the record calls.
    void expect_rebuilt() {
        IDXFILE h{};
        ASSERT_EQ(_BOPEN(&h, file_.c_str(), 'E', 1), 0);
        const nol::TreeReport rep = nol::check_structure(&h);
        EXPECT_TRUE(rep.sound()) << nol::describe(rep);
        EXPECT_EQ(rep.unreachable, 0);
        EXPECT_EQ(std::memcmp(h.byteorder, old_.data() + 520, 4), 0) << "byte order kept";
        EXPECT_EQ(h.usercount, kCustomers);  // the record count
        EXPECT_EQ(h.nextrec, kCustomers + 1);
        ASSERT_EQ(MCLOSE(&h), 0);
        EXPECT_EQ(btree_test::item_set(btree_test::raw_leaf_items(file_)), items_);
        uint8_t got[512] = {};
        ASSERT_EQ(DBGETHEADERINFORMATION(file_.c_str(), got), 1);
        EXPECT_EQ(std::memcmp(got, header_record_, 512), 0);

        ASSERT_EQ(open(&db_, 0), 1) << db_.dbstatus;
        EXPECT_EQ(DBRECORDCOUNT(&db_), kCustomers);
        for (int i = 0; i < kCustomers; i += 37) {
            const std::string name = "customer " + std::to_string(i);
            ASSERT_EQ(DBRECORDFIND(&db_, kName, name.c_str(), 1), 1) << name;
            ASSERT_EQ(DBRECORDREAD(&db_, c_.list), 1);
            EXPECT_EQ(c_.balance, i);
        }
        EXPECT_EQ(DBCLOSE(&db_), 1);
        EXPECT_FALSE(std::filesystem::exists(temp_));
        EXPECT_FALSE(std::filesystem::exists(temp_ + ".jnl"));
    }
    bool unchanged() const { return nol::test::read_file(file_) == old_; }

    std::string temp_;
    Bytes old_;
    std::vector<Item> items_;
    uint8_t header_record_[512];
};

TEST_P(Rebuild, HeaderInformationCopiesTheRecordAndGivesTheContextBack) {
    uint8_t got[512];
    std::memset(got, 0x55, sizeof got);
    DBCONTEXT* const before = nol::current_context();
    ASSERT_EQ(DBGETHEADERINFORMATION(file_.c_str(), got), 1);
    EXPECT_EQ(std::memcmp(got, header_record_, 512), 0);
    EXPECT_EQ(nol::current_context(), before);
    EXPECT_TRUE(unchanged());

    std::ofstream(path("text.db")) << std::string(2048, 'x');
    EXPECT_EQ(DBGETHEADERINFORMATION(path("text.db").c_str(), got), 0) << "not a database";
    EXPECT_EQ(DBGETHEADERINFORMATION(path("missing.db").c_str(), got), 0);
    EXPECT_EQ(DBGETHEADERINFORMATION(nullptr, got), 0);
    EXPECT_EQ(DBGETHEADERINFORMATION(file_.c_str(), nullptr), 0);
}

TEST_P(Rebuild, ADamagedTreeOrAnInterruptedWriteStillTellsItsHeaderAndIsRebuilt) {
    damage_interior_nodes();
    uint8_t got[512] = {};
    ASSERT_EQ(DBGETHEADERINFORMATION(file_.c_str(), got), 1);
    EXPECT_EQ(std::memcmp(got, header_record_, 512), 0);
    EXPECT_EQ(rebuild(), 0) << "the identifier of a damaged database is its own";
    expect_rebuilt();

    // The mark a write in write-back mode 4 leaves when it does not end:
    // the open refuses the file, the header block still holds the record.
    old_ = nol::test::read_file(file_);
    // The mark goes in low byte first in files of either byte order. The rebuilt file opens again
    // in expect_rebuilt(), so the mark must not be carried over.
    overwrite(KR_WRITEMARK, {KR_MARKVALUE & 0xFF, KR_MARKVALUE >> 8});
    ASSERT_EQ(DBOPEN(ctx_, &db_, recbuf_, sizeof recbuf_, file_.c_str(), 0, kId32, kId16), 0);
    EXPECT_EQ(db_.dbstatus, KR_INTERRUPTED);
    EXPECT_EQ(DBGETHEADERINFORMATION(file_.c_str(), got), 1);
    EXPECT_EQ(rebuild(), 0);
    expect_rebuilt();
}

TEST_P(Rebuild, ProgressComesOnceThenPerSlotThenPerKeyNumber) {
    // Counted before the rebuild, because slots() looks at whatever file bears the name, and
    // afterwards that is the new one with a size of its own.
    const int32_t n = slots();
    seam::set_netware(true);
    ASSERT_EQ(rebuild(kId32, kId16, record_progress), 0);
    const auto asked = seam::net_requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().op, seam::NetOp::DefaultConnection) << "thresholds set first";
    // With n = 20 the list has 51 entries: index 0 is the opening call, 1..20 are the slots of the
    // old file and 21..50 the key numbers 1..30.
    ASSERT_EQ(g_progress.size(), static_cast<size_t>(1 + n + 30));
    EXPECT_EQ(g_progress[0], std::make_pair(int16_t{0}, int32_t{0}));
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(g_progress[i], std::make_pair(int16_t{1}, i));
    for (int32_t k = 1; k <= 30; ++k) EXPECT_EQ(g_progress[n + k], std::make_pair(int16_t{2}, k));
    EXPECT_EQ(nol::current_context(), ctx_) << "the caller's context stays current";
    expect_rebuilt();
}

TEST_P(Rebuild, RefusalsLeaveTheDatabaseAsItWas) {
    EXPECT_EQ(DBREBUILD(nullptr, file_.c_str(), 0, 0, nullptr), KR_BADARG);
    EXPECT_EQ(DBREBUILD(ctx_, path("missing.db").c_str(), 0, 0, nullptr), KR_OLDFILE);
    EXPECT_EQ(DBREBUILD(ctx_, nullptr, 0, 0, nullptr), KR_OLDFILE);

    // A zero in one half does not switch the check off; that takes both values 0. A mismatch comes
    // back as KR_FREELIST here, where DBOPEN reports KR_APPID.
    struct Case {
        int32_t id32;
        int16_t id16;
    } wrong[] = {{kId32 + 1, kId16}, {kId32, kId16 + 1}, {0, kId16 + 1}, {kId32, 0}};
    for (const Case& c : wrong) {
        EXPECT_EQ(rebuild(c.id32, c.id16, record_progress), KR_FREELIST) << c.id32 << " " << c.id16;
        EXPECT_TRUE(unchanged());
        EXPECT_FALSE(std::filesystem::exists(temp_));
    }
    EXPECT_EQ(g_progress.size(), std::size(wrong)) << "stage 0 only";

    // A left-over temporary file that cannot be removed.
    std::ofstream(temp_) << "left over";
    ASSERT_EQ(::chmod(temp_.c_str(), 0444), 0);
    EXPECT_EQ(rebuild(), KR_NEWFILE);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(nol::test::read_file(temp_), (Bytes{'l', 'e', 'f', 't', ' ', 'o', 'v', 'e', 'r'}));
    ::chmod(temp_.c_str(), 0644);

    // Too little room beside the file: the copy stops, and goes.
    seam::set_free_clusters(4);
    EXPECT_EQ(rebuild(0, 0), KR_DISKFULL);
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(std::filesystem::exists(temp_));
    // Four free clusters are refused and five pass, the same limit that DBRECORDADD keeps in
    // recordcalls_test.cpp.
    seam::set_free_clusters(5);
    EXPECT_EQ(rebuild(0, 0), 0) << "with both values 0 the header record is not asked";
    expect_rebuilt();
}

TEST_P(Rebuild, AnOldFileWhoseHeaderCannotBeReadMakesNoTemporaryFile) {
    // Without the identifier check the first seek and read are those of
    // the old file's header.
    const std::pair<Op, seam::Fault> faults[] = {
        {Op::Seek, seam::Fault::Fail}, {Op::Read, seam::Fault::Fail}, {Op::Read, seam::Fault::Short}};
    for (const auto& [op, fault] : faults) {
        seam::fail_nth(op, 1, fault);
        EXPECT_EQ(rebuild(0, 0), KR_OLDFILE);
        seam::reset();
        EXPECT_TRUE(unchanged());
        EXPECT_FALSE(std::filesystem::exists(temp_));
    }
    // Held by another program: not read, not replaced.
    IDXFILE other{};
    ASSERT_EQ(BOPEN(&other, file_.c_str(), 'S', 1, nullptr), 0);
    EXPECT_EQ(rebuild(0, 0), KR_OLDFILE);
    ASSERT_EQ(MCLOSE(&other), 0);
    EXPECT_TRUE(unchanged());
}

TEST_P(Rebuild, TheFirstFailureOfTheCopyIsTheResult) {
    // The first leaf is damaged; from the next slot on no write succeeds.
    int32_t first = 0;
    while (node(first).level != 0) ++first;
    NODEIMAGE img = node(first);
    img.nentries = 144;
    NODETOINTEL(&img, old_.data() + 520);
    const auto* raw = reinterpret_cast<const uint8_t*>(&img);
    overwrite(nol::node_offset(first), Bytes(raw, raw + 18));
    // The damaged file is the new reference, so unchanged() below means that the rebuild has not
    // touched it.
    old_ = nol::test::read_file(file_);
    // Progress counts slots from 1: the damaged slot is reported as first + 1 and its successor as
    // first + 2. Being static lets the lambda read the value without a capture, so that it can
    // still become a plain function pointer. Declaration and assignment are separate because a
    // static's initializer runs once, while this test runs for both byte orders.
    static int32_t s_failing_from;
    s_failing_from = first + 2;
    auto progress = [](int16_t stage, int32_t count) {
        // By now the damaged leaf has been met, so KR_DAMAGED must survive the write errors that
        // follow.
        if (stage == 1 && count == s_failing_from) seam::fail_from(Op::Write, 1);
    };
    EXPECT_EQ(rebuild(kId32, kId16, progress), KR_DAMAGED);
    seam::reset();
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(std::filesystem::exists(temp_)) << "the copy stays for a look";
    const int fd = nol::os::open_file(temp_.c_str(), nol::os::Access::ReadOnly, nol::os::Share::Exclusive);
    EXPECT_GE(fd, 0) << "and is not held open";
    if (fd >= 0) nol::os::close_file(fd);
}

TEST_P(Rebuild, AChangeDuringTheCheckKeepsTheChangedFile) {
    nol::RebuildOptions opt;
    opt.keynums = [&](int keynum) {
        // 30 is the last key number, so the change falls at the very end of the check, after the
        // copy was made from the old file.
        if (keynum == 30) overwrite(nol::kUpdcountOffset, {0x77});  // another program wrote
    };
    nol::RebuildReport report;
    EXPECT_EQ(nol::rebuild_in_place(file_, opt, &report), KR_BUSY);
    EXPECT_TRUE(report.checked);
    // The same byte goes into the reference, so unchanged() now demands the other program's change
    // and nothing else.
    old_[nol::kUpdcountOffset] = 0x77;
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(std::filesystem::exists(temp_)) << "the rebuilt copy stays";
}

TEST_P(Rebuild, AnItemWithPiecesOutOfOrderIsKeptAndListed) {
    // A long item in three pieces whose middle one is numbered 3.
    ASSERT_EQ(open(&db_, DBF_EXCL), 1);
    const Bytes data(600, 'd');
    ASSERT_EQ(CDUPADD(&db_.dbfile, 5, "note", 9, data.data(), 600), 0);
    ASSERT_EQ(DBCLOSE(&db_), 1);
    Bytes f = nol::test::read_file(file_);
    // The array includes the closing zero, so five bytes are compared. Six bytes before the key
    // stands its key number and five before it the piece number, counted from 0: the middle of
    // three pieces has 1, and changing it to 3 gives the order 0, 3, 2.
    const char key[] = "note";
    size_t marked = 0;
    for (size_t p = 7; p + sizeof key <= f.size(); ++p)
        if (std::memcmp(f.data() + p, key, sizeof key) == 0 && f[p - 6] == 5 && f[p - 5] == 1) {
            overwrite(static_cast<int64_t>(p - 5), {3});
            ++marked;
        }
    ASSERT_EQ(marked, 1u);
    items_ = btree_test::item_set(btree_test::raw_leaf_items(file_));

    std::vector<nol::DamagedItem> listed;
    nol::RebuildOptions opt;
    opt.damaged = [&](const nol::DamagedItem& d) { listed.push_back(d); };
    nol::RebuildReport report;
    ASSERT_EQ(nol::rebuild_in_place(file_, opt, &report), 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].keynum, 5);
    EXPECT_EQ(listed[0].rcval, 9);
    EXPECT_EQ(listed[0].pieces, 3);
    EXPECT_EQ(report.check.walk.damaged, 1);
    EXPECT_EQ(btree_test::item_set(btree_test::raw_leaf_items(file_)), items_) << "nothing dropped";
    EXPECT_EQ(rebuild(), 0) << "and again through the exported call";
    EXPECT_EQ(btree_test::item_set(btree_test::raw_leaf_items(file_)), items_);
}

// The program dies at each sync of a rebuild, and at points of its copy:
// the database's name then holds the old file or the whole new one.
TEST_P(Rebuild, ACrashAtAnyStepLeavesTheOldFileOrTheWholeNewOne) {
    auto run = [&](Op op, int nth) {
        nol::test::Child child([&](nol::test::Child& c) {
            // The child inherits the seam's counters from the test, so they start afresh here; the
            // number told to the parent and the number for the fault then count from the same
            // point.
            seam::reset();
            if (nth > 0) seam::fail_nth(op, nth, seam::Fault::Crash);
            DBCONTEXT* ctx = nullptr;
            if (DBINIT(&ctx) != 1) ::_exit(3);
            const int16_t rc = DBREBUILD(ctx, file_.c_str(), kId32, kId16, nullptr);
            // At most 255 is sent, so a larger number of writes gives the step 255 / 12 = 21 and
            // the points 1, 22, 43 and so on up to 253.
            c.say(static_cast<int>(std::min<int64_t>(seam::calls(op), 255)));
            ::_exit(rc == 0 ? 0 : 4);
        });
        EXPECT_TRUE(child.started());
        const int calls = child.hear();
        return std::make_pair(child.finish(), calls);
    };
    auto restore = [&] {
        std::filesystem::remove(temp_);
        std::ofstream(file_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(old_.data()), static_cast<std::streamsize>(old_.size()));
    };
    for (Op op : {Op::Sync, Op::Write}) {
        const auto [status, total] = run(op, 0);
        ASSERT_EQ(status, 0);
        ASSERT_GT(total, 0);
        restore();
        // Every sync, and about a dozen points of the copy's writes.
        const int step = op == Op::Sync ? 1 : std::max(1, total / 12);
        int olds = 0, news = 0;
        // The step is at least 1, since a total under 12 would otherwise give 0 and never end the
        // loop.
        for (int n = 1; n <= total; n += step) {
            SCOPED_TRACE((op == Op::Sync ? "sync " : "write ") + std::to_string(n));
            const auto [died, _] = run(op, n);
            // -1 stands for a child that was killed rather than one that exited with 0, 3 or 4, so
            // each chosen point was really reached.
            EXPECT_EQ(died, -1) << "not killed";
            if (unchanged()) {
                ++olds;
            } else {
                ++news;
                expect_rebuilt();
            }
            restore();
            if (HasFailure()) return;
        }
        EXPECT_GT(olds, 0);
        // A new file is demanded just for syncs, since a crash among the copy's writes may well
        // leave the old file each time.
        if (op == Op::Sync) {
            EXPECT_GT(news, 0) << "the last sync comes after the rename";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, Rebuild, ::testing::Values(1, 2), btree_test::order_name);

}  // namespace
}  // namespace database_test
