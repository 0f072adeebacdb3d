// Context blocks and the version check.
#include <noldb3.h>

#include <vector>

#include "database/context.h"
#include "storage/nodecache.h"
#include "test_support.h"

namespace {

using nol::os::seam::Op;

class Context : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        // Makes the next DBINIT size the cache again. Without it a test would depend on whether an
        // earlier one in the same process had already done so.
        nol::forget_cache_sized();
    }
    void TearDown() override {
        // DBDONE accepts a variable that is null, so tests that have already freed their block
        // need nothing special.
        DBDONE(&ctx_);
        TempDir::TearDown();
    }
    DBCONTEXT* ctx_ = nullptr;
};

TEST_F(Context, InitAndDoneWithAndWithoutBlocks) {
    EXPECT_EQ(DBINIT(nullptr), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Alloc), 0) << "nothing allocated";
    EXPECT_EQ(DBDONE(nullptr), 1);
    EXPECT_EQ(DBDONE(&ctx_), 1) << "a null variable";

    ASSERT_EQ(DBINIT(&ctx_), 1);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(nol::current_context(), ctx_);
    EXPECT_EQ(ctx_->first, 20);
    EXPECT_EQ(ctx_->ttsnest, 0);
    EXPECT_EQ(ctx_->ttsavail, 0) << "no network services here";
    EXPECT_EQ(DBDONE(&ctx_), 1);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(nol::current_context(), nullptr) << "a freed block is not kept current";

    // DBINIT fills in ttsavail when it makes the block, so the switch has to come first.
    nol::os::seam::set_netware(true);
    ASSERT_EQ(DBINIT(&ctx_), 1);
    EXPECT_EQ(ctx_->ttsavail, 1);
}

TEST_F(Context, OnlyTheFirstInitSizesTheCache) {
    ASSERT_EQ(KRBUFNUM(7), 0);
    ASSERT_EQ(DBINIT(&ctx_), 1);
    EXPECT_EQ(nol::cache_count(), nol::kDatabaseCacheBuffers);
    // A count set by hand shows whether the second DBINIT sizes the cache: 7 would be replaced if
    // it did.
    ASSERT_EQ(KRBUFNUM(7), 0);
    DBCONTEXT* second = nullptr;
    ASSERT_EQ(DBINIT(&second), 1);
    EXPECT_EQ(nol::cache_count(), 7) << "not sized again";
    EXPECT_NE(second, ctx_);
    // TearDown frees only ctx_, so this block is freed here.
    DBDONE(&second);
    ASSERT_EQ(KRBUFNUM(10), 0);
}

TEST_F(Context, InitFailures) {
    // The first allocation is the block itself, so its failure leaves the variable null. The
    // second, made to fail further down, belongs to the cache.
    nol::os::seam::fail_nth(Op::Alloc, 1);
    EXPECT_EQ(DBINIT(&ctx_), 0);
    EXPECT_EQ(ctx_, nullptr);

    // The cache cannot be sized: 0, and the block is kept for DBDONE.
    nol::os::seam::fail_nth(Op::Alloc, 2);
    EXPECT_EQ(DBINIT(&ctx_), 0);
    EXPECT_NE(ctx_, nullptr);
    EXPECT_EQ(DBDONE(&ctx_), 1);
    ASSERT_EQ(DBINIT(&ctx_), 1) << "the next one sizes it";
    EXPECT_EQ(nol::cache_count(), nol::kDatabaseCacheBuffers);
    ASSERT_EQ(KRBUFNUM(10), 0);
}

struct VersionCase {
    uint16_t major, minor, build;
    int16_t want;  // 99: the callback's answer
};

TEST(Version, NeededAgainstLibrary) {
    // These are static so that the lambda can reach them without a capture: only a lambda without
    // captures converts to a plain function pointer.
    static int calls;
    static const DBVERSION* seen_needed;
    static DBVERSION seen_library;
    auto callback = [](uint16_t, const DBVERSION* needed, const DBVERSION* library) -> int16_t {
        ++calls;
        seen_needed = needed;
        seen_library = *library;
        return 99;
    };
    // The library is 3.1.36 and the fields are compared as numbers, major first: 2.9.99 is settled
    // by its major, 3.1.9 is older because 9 is below 36, and 3.1.40 is newer, so the callback is
    // asked.
    const VersionCase cases[] = {
        {3, 1, 36, 0}, {3, 1, 40, 99}, {2, 9, 99, -1}, {3, 0, 50, -1},
        {3, 2, 0, 99}, {4, 0, 0, 99},  {3, 1, 9, -1},  {10, 0, 0, 99},
        {3, 1, 100, 99}, {3, 1, 359, 99}, {3, 0, 100, -1}, {2, 100, 0, -1},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
        DBVERSION v{};
        v.vb_major = c.major;
        v.vb_minor = c.minor;
        v.vb_build = c.build;
        calls = 0;
        const int16_t got = NOLDBCHECKVERSION(&v, callback);
        if (c.want == 99) {
            EXPECT_EQ(got, 99);
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(seen_needed, &v);
            EXPECT_EQ(seen_library.vb_major, 3);
            EXPECT_EQ(seen_library.vb_minor, 1);
            EXPECT_EQ(seen_library.vb_build, 36);
        } else {
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(calls, 0);
        }
    }
    DBVERSION newer{};
    newer.vb_major = 9;
    EXPECT_GT(NOLDBCHECKVERSION(&newer, nullptr), 0) << "too old, and no callback to ask";
    EXPECT_EQ(NOLDBCHECKVERSION(nullptr, callback), KR_BADARG);
    EXPECT_EQ(DBBUILDNUMBER(), 36);
}

}  // namespace
