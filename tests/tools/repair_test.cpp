// The repair commands run as a program: files left behind by a writer
// killed at many points, and files damaged on purpose, come back sound with
// every entry their leaves still held, each once.
#include <noldb3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "btree/tree_builder.h"
#include "database/database_fixture.h"
#include "index/maintenance.h"
#include "platform/child.h"
#include "storage/header.h"
#include "test_support.h"
#include "tools/run_program.h"

namespace {

using btree_test::Item;
using nol::test::Child;
using nol::test::Ran;
using Bytes = std::vector<uint8_t>;

const KEYDESC kKeys[] = {{1, KT_STRING, nullptr}, {2, KT_LONG, nullptr}, {0, 0, nullptr}};

Ran tool(std::vector<std::string> args) {
    args.insert(args.begin(), NOLDB3_TOOL);
    return nol::test::run_program(args, 60);
}

auto identity(const Item& it) { return std::make_tuple(it.keynum, it.key, it.rcval, it.dbyte & 0x7F); }

// What a rebuild must hold: every leaf entry of the old file once, the
// first met where two versions differ.
std::vector<Item> first_of_each(const std::vector<Item>& items) {
    std::set<decltype(identity(items[0]))> seen;
    std::vector<Item> out;
    for (const Item& it : items)
        if (seen.insert(identity(it)).second) out.push_back(it);
    return btree_test::item_set(out);
}

// Data that differs with every version written under a key.
Bytes data_for(std::mt19937& rng) {
    const size_t n = rng() % 6 == 0 ? 300 + rng() % 500 : rng() % 40;
    Bytes d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

class Repair : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        file_ = path("data.idx");
        IDXFILE h{};
        ASSERT_EQ(BCREATE(&h, file_.c_str(), 'E', 1, kKeys), 0);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    // Adds and deletes, with splits, pieces and emptied leaves.
    static void churn(IDXFILE* h, std::mt19937& rng, int ops) {
        for (int i = 0; i < ops; ++i) {
            const std::string key = "k" + std::to_string(rng() % 700);
            const int32_t rcval = static_cast<int32_t>(rng() % 3);
            if (rng() % 3 == 0) {
                CDELETE(h, 1, key.c_str(), rcval);
            } else {
                const Bytes d = data_for(rng);
                CDUPADD(h, 1, key.c_str(), rcval, d.data(), static_cast<int16_t>(d.size()));
            }
        }
    }
    // Rebuilds the file in place with the tool and checks the result
    // against what its leaves held.
    void rebuild_and_check(const std::string& what) {
        SCOPED_TRACE(what);
        const std::vector<Item> want = first_of_each(btree_test::raw_leaf_items(file_));
        const Ran r = tool({"rebuild", file_});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("rebuilt:"), std::string::npos) << r;
        EXPECT_FALSE(std::filesystem::exists(nol::temp_name_for(file_)));
        IDXFILE h{};
        ASSERT_EQ(_BOPEN(&h, file_.c_str(), 'E', 1), 0);
        nol::CheckOptions opt;
        opt.pieces = false;  // a writer killed between pieces leaves part of an item
        const nol::TreeReport rep = nol::check_structure(&h, opt);
        EXPECT_TRUE(rep.sound()) << nol::describe(rep);
        EXPECT_EQ(rep.unreachable, 0);
        ASSERT_EQ(MCLOSE(&h), 0);
        const std::vector<Item> got = btree_test::raw_leaf_items(file_);
        EXPECT_EQ(got.size(), want.size()) << "every entry once";
        EXPECT_EQ(btree_test::item_set(got), want);
    }
    // Node header fields of the low-byte-first file, changed in its bytes.
    void poke32(int32_t node, size_t field, int32_t value) {
        std::fstream f(file_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(nol::node_offset(node) + static_cast<int64_t>(field)));
        f.write(reinterpret_cast<const char*>(&value), 4);
    }
    NODEIMAGE node(int32_t n) {
        std::ifstream f(file_, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(nol::node_offset(n)));
        NODEIMAGE img{};
        f.read(reinterpret_cast<char*>(&img), sizeof img);
        return img;
    }
    int32_t slots() { return static_cast<int32_t>((std::filesystem::file_size(file_) - KR_BLOCKLEN) / KR_NODELEN); }

    std::string file_;
};

TEST_F(Repair, AWriterKilledAtManyPointsLeavesAFileTheRebuildMakesWhole) {
    // Each round's writer dies at its n-th write, in the middle of a call
    // as often as not; the next round goes on with the rebuilt file.
    for (int round = 0; round < 12; ++round) {
        const int nth = 40 + round * 97;
        Child writer([&](Child&) {
            IDXFILE h{};
            if (BOPEN(&h, file_.c_str(), 'S', 2, kKeys) != 0) ::_exit(3);
            h.dbmode = 1;  // emptied leaves are unlinked and freed
            nol::os::seam::fail_nth(nol::os::seam::Op::Write, nth, nol::os::seam::Fault::Crash);
            std::mt19937 rng(static_cast<unsigned>(round));
            churn(&h, rng, 1 << 30);
        });
        ASSERT_TRUE(writer.started());
        ASSERT_EQ(writer.finish(), -1) << "the writer was not killed";
        rebuild_and_check("round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

TEST_F(Repair, FilesDamagedOnPurposeComeBackWhole) {
    {
        IDXFILE h{};
        ASSERT_EQ(BOPEN(&h, file_.c_str(), 'E', 2, kKeys), 0);
        h.dbmode = 1;
        ASSERT_EQ(CSETFILE(&h, 0), 0);
        std::mt19937 rng(7);
        churn(&h, rng, 3000);
        // A run of keys deleted whole empties leaves, which go to the free list.
        for (int n = 0; n < 700; ++n) {
            const std::string key = "k" + std::to_string(n);
            if (key[1] == '1' || key[1] == '2')
                for (int32_t rc = 0; rc < 3; ++rc) CDELETE(&h, 1, key.c_str(), rc);
        }
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    const Bytes pristine = nol::test::read_file(file_);
    auto restore = [&] {
        std::ofstream(file_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(pristine.data()), static_cast<std::streamsize>(pristine.size()));
    };
    IDXHEADER hdr;
    std::memcpy(&hdr, pristine.data(), sizeof hdr);
    ASSERT_GT(hdr.levels, 1);

    for (int32_t n = 0; n < slots(); ++n)
        if (node(n).level > 0) poke32(n, 12, 0);  // level and count of every interior node
    rebuild_and_check("interior nodes zeroed");

    restore();
    for (int32_t n = 0; n < slots(); ++n)
        if (node(n).level == 0) {
            poke32(n, 4, -1);
            poke32(n, 8, n);
        }
    rebuild_and_check("sibling links cut");

    restore();
    ASSERT_GE(hdr.freenode, 0) << "the churn freed no node";
    int32_t last = hdr.freenode;
    while (node(last).rightnde >= 0) last = node(last).rightnde;
    poke32(last, 4, hdr.freenode);
    rebuild_and_check("free list looped");

    restore();
    int32_t full = -1;
    for (int32_t n = 0; n < slots() && full < 0; ++n)
        if (node(n).level == 0 && node(n).nentries >= 6) full = n;
    ASSERT_GE(full, 0);
    // The right half of a leaf written to a new node, the old leaf and its
    // parent not yet rewritten.
    NODEBUF half{};
    half.image = node(full);
    uint8_t* keep = KRGETKEY(&half.image, static_cast<int16_t>(half.image.nentries / 2));
    const size_t cut = static_cast<size_t>(keep - half.image.entries);
    std::memmove(half.image.entries, keep, KR_ENTRYAREA - cut);
    half.image.nentries = static_cast<int16_t>(half.image.nentries - half.image.nentries / 2);
    std::ofstream(file_, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(&half.image), KR_NODELEN);
    rebuild_and_check("a split half written");
}

TEST_F(Repair, ADamagedLeafKeepsTheFileAndTheOtherCommandsReport) {
    {
        IDXFILE h{};
        ASSERT_EQ(BOPEN(&h, file_.c_str(), 'E', 2, kKeys), 0);
        ASSERT_EQ(CSETFILE(&h, 0), 0);
        std::mt19937 rng(3);
        churn(&h, rng, 400);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    int32_t leaf = 0;
    while (node(leaf).level != 0 || node(leaf).nentries < 2) ++leaf;
    {
        std::fstream f(file_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(nol::node_offset(leaf) + 18 + 1));
        f.put(31);  // the first entry's key number
    }
    const Bytes before = nol::test::read_file(file_);
    Ran r = tool({"rebuild", file_});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.out.find("damaged leaf"), std::string::npos) << r;
    EXPECT_EQ(nol::test::read_file(file_), before) << "replaced despite a lost leaf";
    EXPECT_TRUE(std::filesystem::exists(nol::temp_name_for(file_)));

    const std::string out = path("out.idx");
    r = tool({"rebuild", file_, "-o", out});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.out.find("1 damaged leaves"), std::string::npos) << r;
    // The lost leaf may have held pieces of longer items.
    r = tool({"check", "--pieces", out, path("side.idx")});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r;
    EXPECT_NE(r.out.find("items walked"), std::string::npos) << r;
    r = tool({"check", "--pieces", out, path("side.idx")});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r;
    r = tool({"convert", path("missing"), path("conv.idx")});
    EXPECT_EQ(r.status, 2) << r;
}

TEST_F(Repair, ADatabaseFileIsRebuiltInPlaceAndOpensWithItsIdentifier) {
    const std::string db_file = path("orders.db");
    DBCONTEXT* ctx = nullptr;
    ASSERT_EQ(DBINIT(&ctx), 1);
    DBHANDLE db{};
    uint8_t recbuf[512];
    uint8_t custom[512];
    database_test::identifier_block(custom);
    database_test::Customer c;
    ASSERT_EQ(DBCREATE(ctx, &db, recbuf, sizeof recbuf, db_file.c_str(), DBF_EXCL, custom), 1);
    for (int i = 0; i < 200; ++i) {
        c.set("customer " + std::to_string(i), "city", i);
        ASSERT_EQ(DBRECORDADD(&db, c.list), 1);
    }
    ASSERT_EQ(DBCLOSE(&db), 1);
    file_ = db_file;
    ASSERT_GT(slots(), 3);
    for (int32_t n = 0; n < slots(); ++n)
        if (node(n).level > 0) poke32(n, 12, 0);
    rebuild_and_check("a database with its interior nodes zeroed");

    ASSERT_EQ(DBOPEN(ctx, &db, recbuf, sizeof recbuf, db_file.c_str(), 0, database_test::kId32,
                     database_test::kId16), 1)
        << db.dbstatus;
    EXPECT_EQ(DBRECORDCOUNT(&db), 200);
    ASSERT_EQ(DBRECORDFIND(&db, database_test::kName, "customer 123", 1), 1);
    ASSERT_EQ(DBRECORDREAD(&db, c.list), 1);
    EXPECT_EQ(c.balance, 123);
    EXPECT_EQ(DBCLOSE(&db), 1);
    DBDONE(&ctx);
}

}  // namespace
