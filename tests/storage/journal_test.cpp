// The journal's file layer: header and identity, commits and their replay
// in order, journals cut short or damaged, reset, and what a commit costs.
#include <algorithm>
#include <gtest/gtest.h>

#include <noldb3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/seam.h"
#include "storage/journal.h"
#include "test_support.h"

namespace nol {
namespace {

using journal::Image;
using journal::Kind;
using journal::kNodeLen;
using Bytes = std::vector<uint8_t>;

Bytes node_image(int seed) {
    Bytes b(kNodeLen);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 13 + i);
    return b;
}

const journal::Identity kId{7, 4242, 99, {1, 0, 0, 0}};

class JournalFile : public test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        name_ = journal::name_for(path("calls.idx"));
    }

    // Commits: 1 = nodes 3 and 4, 2 = block 0 and node 3 again, 3 = node 9.
    void write_three() {
        ASSERT_EQ(j_.open(name_, true), 0);
        ASSERT_EQ(j_.reset(kId), 0);
        j_.add_node(3, std::span<const uint8_t, kNodeLen>(node_image(1)));
        j_.add_node(4, std::span<const uint8_t, kNodeLen>(node_image(2)));
        ASSERT_EQ(j_.commit(100), 0);
        ends_.push_back(j_.end());
        j_.add_block0(Bytes(KR_HDRLEN, 0xB0));
        j_.add_node(3, std::span<const uint8_t, kNodeLen>(node_image(3)));
        ASSERT_EQ(j_.commit(101), 0);
        ends_.push_back(j_.end());
        j_.add_node(9, std::span<const uint8_t, kNodeLen>(node_image(4)));
        ASSERT_EQ(j_.commit(102), 0);
        ends_.push_back(j_.end());
        ASSERT_EQ(j_.close(), 0);
    }

    std::vector<Image> replay(journal::Replayed* r) {
        std::vector<Image> got;
        EXPECT_EQ(j_.open(name_, false), 0);
        EXPECT_EQ(j_.replay(
                      [&](const Image& image) {
                          got.push_back(image);
                          return int16_t{0};
                      },
                      r),
                  0);
        return got;
    }

    Bytes contents() const {
        std::ifstream in(name_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void store(const Bytes& b) const {
        std::ofstream out(name_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    std::string name_;
    Journal j_;
    std::vector<int64_t> ends_;  // end of each commit
};

TEST(JournalFormat, NameAndChecksum) {
    EXPECT_EQ(journal::name_for("/d/calls.idx"), "/d/calls.idx.jnl");
    const char* text = "123456789";
    EXPECT_EQ(journal::checksum(0, std::span(reinterpret_cast<const uint8_t*>(text), 9)),
              0xCBF43926u);
    // In pieces as at once.
    const uint32_t part = journal::checksum(0, std::span(reinterpret_cast<const uint8_t*>(text), 4));
    EXPECT_EQ(journal::checksum(part, std::span(reinterpret_cast<const uint8_t*>(text) + 4, 5)),
              0xCBF43926u);
    // Eight bytes a step, the folds of 64 and 16 bytes on long runs, and the
    // odd bytes around them, from any start and going on from any CRC,
    // against the polynomial worked bit by bit.
    std::vector<uint8_t> bytes(2200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 3));
    for (size_t from : {0, 1, 3, 7}) {
        for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 143, 1024, 1093, 2100}) {
            for (uint32_t seed : {0u, 0x9E3779B9u}) {
                uint32_t want = ~seed;
                for (size_t i = from; i < from + len; ++i) {
                    want ^= bytes[i];
                    for (int k = 0; k < 8; ++k) want = (want & 1) ? 0xEDB88320u ^ (want >> 1) : want >> 1;
                }
                const auto run = std::span<const uint8_t>(bytes).subspan(from, len);
                EXPECT_EQ(journal::checksum(seed, run), ~want) << from << "+" << len;
                EXPECT_EQ(journal::checksum_by_tables(seed, run), ~want) << from << "+" << len;
            }
        }
    }
    EXPECT_EQ(journal::slot_offset(0), 1024);
    EXPECT_EQ(journal::slot_offset(2), 3072);
}

TEST_F(JournalFile, CommitsReplayInOrderAndAppendingGoesOn) {
    ASSERT_EQ(j_.open(name_, true), 0);
    EXPECT_FALSE(j_.valid()) << "a new file holds no header yet";
    j_.close();
    write_three();
    journal::Replayed r;
    std::vector<Image> got = replay(&r);
    EXPECT_TRUE(j_.valid());
    EXPECT_EQ(j_.identity(), kId);
    EXPECT_EQ(r.commits, 3u);
    EXPECT_EQ(r.images, 5u);
    EXPECT_EQ(r.updcount, 102u);
    EXPECT_FALSE(r.torn);
    EXPECT_EQ(r.end, ends_.back());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].slot, 3);
    EXPECT_EQ(got[0].bytes, node_image(1));
    EXPECT_EQ(got[1].offset(), journal::slot_offset(4));
    EXPECT_EQ(got[2].kind, Kind::Block0);
    EXPECT_EQ(got[2].offset(), 0);
    EXPECT_EQ(got[2].bytes, Bytes(KR_HDRLEN, 0xB0));
    EXPECT_EQ(got[3].bytes, node_image(3));
    EXPECT_EQ(got[4].slot, 9);

    // A commit after the replay follows the last one.
    j_.add_node(1, std::span<const uint8_t, kNodeLen>(node_image(5)));
    ASSERT_EQ(j_.commit(103), 0);
    j_.close();
    got = replay(&r);
    EXPECT_EQ(r.commits, 4u);
    EXPECT_EQ(r.updcount, 103u);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5].bytes, node_image(5));

    // A failure of the caller's apply ends the replay with its status.
    int calls = 0;
    EXPECT_EQ(j_.replay([&](const Image&) { return ++calls == 2 ? int16_t{-4} : int16_t{0}; }, &r),
              -4);
}

// A journal cut short or damaged anywhere replays the commits before the
// damage and no image of the commit it hits.
TEST_F(JournalFile, TornJournalsEndTheReplayAtTheLastWholeCommit) {
    write_three();
    const Bytes whole = contents();
    const auto e1 = static_cast<size_t>(ends_[0]), e2 = static_cast<size_t>(ends_[1]);
    const size_t head = journal::kRecordHeadLen;
    struct Case {
        const char* what;
        std::function<void(Bytes*)> damage;
        uint32_t commits;
        bool torn;
    };
    const Case cases[] = {
        {"whole", [](Bytes*) {}, 3, false},
        {"cut after commit 2", [&](Bytes* b) { b->resize(e2); }, 2, false},
        {"cut inside a record head", [&](Bytes* b) { b->resize(e2 + 10); }, 2, true},
        {"cut inside an image", [&](Bytes* b) { b->resize(e2 + head + 500); }, 2, true},
        {"cut before the commit record", [&](Bytes* b) { b->resize(b->size() - head); }, 2, true},
        {"image byte of commit 2 flipped", [&](Bytes* b) { (*b)[e1 + head + 7] ^= 1; }, 1, true},
        {"commit record of commit 2 flipped", [&](Bytes* b) { (*b)[e2 - 3] ^= 0x40; }, 1, true},
        {"record head's slot changed", [&](Bytes* b) { (*b)[e1 + journal::kRecSlot] ^= 2; }, 1, true},
        // Looks like a record left from an earlier period: not counted as torn.
        {"salt of another period", [&](Bytes* b) { (*b)[e1 + journal::kRecSalt] ^= 1; }, 1, false},
        {"nothing after the header", [](Bytes* b) { b->resize(journal::kHeaderLen); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = whole;
        c.damage(&b);
        store(b);
        journal::Replayed r;
        const std::vector<Image> got = replay(&r);
        EXPECT_EQ(r.commits, c.commits);
        EXPECT_EQ(r.torn, c.torn);
        EXPECT_EQ(r.end, c.commits == 0 ? journal::kHeaderLen : ends_[c.commits - 1]);
        EXPECT_EQ(got.size(), size_t{c.commits == 0 ? 0u : c.commits == 1 ? 2u : c.commits == 2 ? 4u : 5u});
        j_.close();
        // Another program learns the same end, and a torn tail is cut. (A
        // journal that ends in a whole commit is taken as whole: an append
        // follows only a synced one, so only a damaged disk could hold a
        // bad record before it.)
        if (b.size() == whole.size() && c.commits < 3) continue;
        Journal other;
        ASSERT_EQ(other.open(name_, false), 0);
        ASSERT_EQ(other.refresh(), 0);
        EXPECT_EQ(other.end(), r.end);
        EXPECT_EQ(static_cast<int64_t>(contents().size()), c.torn ? r.end : static_cast<int64_t>(b.size()));
    }

    // A damaged header holds no commit.
    Bytes b = whole;
    b[journal::kHdrBaseUpd] ^= 1;
    store(b);
    ASSERT_EQ(j_.open(name_, false), 0);
    EXPECT_FALSE(j_.valid());
    journal::Replayed r;
    EXPECT_EQ(j_.replay([](const Image&) { return int16_t{0}; }, &r), KR_BADHEADER);
    EXPECT_EQ(r.commits, 0u);
}

TEST_F(JournalFile, ResetDropsEveryRecordAndTheNextPeriodWritesOverThem) {
    write_three();
    ASSERT_EQ(j_.open(name_, false), 0);
    const uint32_t salt = j_.salt();
    const journal::Identity next{7, 4242, 150, {0, 0, 0, 1}};
    ASSERT_EQ(j_.reset(next), 0);
    EXPECT_NE(j_.salt(), salt);
    EXPECT_EQ(j_.period(), 1u);
    j_.close();
    journal::Replayed r;
    EXPECT_TRUE(replay(&r).empty());
    EXPECT_EQ(r.commits, 0u);
    EXPECT_FALSE(r.torn) << "records of the old period are not this one's";
    EXPECT_EQ(j_.identity(), next);

    // The new period's one commit, written over the old first one; the old
    // ones behind it never count again.
    j_.add_node(5, std::span<const uint8_t, kNodeLen>(node_image(6)));
    ASSERT_EQ(j_.commit(151), 0);
    j_.close();
    const std::vector<Image> got = replay(&r);
    EXPECT_EQ(r.commits, 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slot, 5);
}

// One write and one sync make a commit durable; a commit whose write or
// sync fails reports -4 and keeps its images for another try.
TEST_F(JournalFile, ACommitIsOneWriteAndOneSync) {
    ASSERT_EQ(j_.open(name_, true), 0);
    ASSERT_EQ(j_.reset(kId), 0);
    for (int i = 0; i < 5; ++i) j_.add_node(i, std::span<const uint8_t, kNodeLen>(node_image(i)));
    j_.add_block0(Bytes(KR_HDRLEN, 1));
    const int64_t writes = os::seam::calls(os::seam::Op::Write);
    const int64_t syncs = os::seam::calls(os::seam::Op::Sync);
    ASSERT_EQ(j_.commit(2), 0);
    EXPECT_EQ(os::seam::calls(os::seam::Op::Write) - writes, 1);
    EXPECT_EQ(os::seam::calls(os::seam::Op::Sync) - syncs, 1);

    j_.add_node(7, std::span<const uint8_t, kNodeLen>(node_image(7)));
    os::seam::fail_nth(os::seam::Op::Write, 1);
    EXPECT_EQ(j_.commit(3), KR_WRITEFAIL);
    EXPECT_EQ(j_.pending(), 1u);
    ASSERT_EQ(j_.commit(3), 0) << "tried again";
    j_.close();
    journal::Replayed r;
    EXPECT_EQ(replay(&r).size(), 7u);
    EXPECT_EQ(r.commits, 2u);
}

// A journal that keeps its length grows in steps of zeros, which hold no
// record: a small commit within one step, and one of more than a step.
TEST_F(JournalFile, GrowthLaysZerosPastTheLastCommit) {
    j_.reuse_space(true);
    ASSERT_EQ(j_.open(name_, true), 0);
    ASSERT_EQ(j_.reset(kId), 0);
    uint32_t nodes = 0;
    for (int count : {2, 1100}) {
        for (int i = 0; i < count; ++i)
            j_.add_node(i, std::span<const uint8_t, kNodeLen>(node_image(i + 1)));
        nodes += static_cast<uint32_t>(count);
        ASSERT_EQ(j_.commit(5), 0);
        const Bytes bytes = contents();
        ASSERT_EQ(bytes.size() % journal::kGrowStep, 0u) << count;
        ASSERT_LT(static_cast<size_t>(j_.end()), bytes.size());
        EXPECT_TRUE(std::all_of(bytes.begin() + j_.end(), bytes.end(), [](uint8_t b) { return b == 0; }))
            << count;
    }
    j_.close();
    journal::Replayed r;
    EXPECT_EQ(replay(&r).size(), nodes);
    EXPECT_EQ(r.commits, 2u);
    EXPECT_FALSE(r.torn);
}

}  // namespace
}  // namespace nol
