// Header values: the record-number counter (also between processes), the
// user counter, the custom area, flushing and the write-back mode.
#include <noldb3.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "btree/structure_check.h"
#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "test_support.h"

namespace {

using nol::os::seam::Op;
using nol::test::Child;

// Every test starts on a newly created file held open in h_. The teardown closes h_ only while
// CHECKPSP still reports 'O', so a test may close the handle itself and leave it closed.
class FileValues : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("v.idx");
        ASSERT_EQ(CCREATE(&h_, file_.c_str()), 0);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    // Closing first makes the next open take its values from the file rather than from the old
    // handle. An access of 1 opens read-only. A failed ASSERT here returns from this helper only,
    // so the calling test goes on.
    void reopen(char mode, int16_t access = 2) {
        if (CHECKPSP(&h_) == 'O') {
            ASSERT_EQ(MCLOSE(&h_), 0);
        }
        ASSERT_EQ(BOPEN(&h_, file_.c_str(), mode, access, nullptr), 0);
    }
    std::string file_;
    IDXFILE h_{};
};

TEST_F(FileValues, CountersSurviveReopenInEveryMode) {
    ASSERT_EQ(CNEXTREC(&h_), 0);
    EXPECT_EQ(h_.reqrcval, 1);
    ASSERT_EQ(CNEXTREC(&h_), 0);
    // reqrcval holds the number just issued and nextrec the one the next call will issue, so after
    // two calls they are 2 and 3.
    EXPECT_EQ(h_.reqrcval, 2);
    EXPECT_EQ(h_.nextrec, 3);
    ASSERT_EQ(CSETCNT(&h_, -77), 0);
    ASSERT_EQ(CGETCNT(&h_), 0);
    EXPECT_EQ(h_.reqrcval, -77);
    // Each round sets a different counter (1000, 1003, 1004), so a value left from the round
    // before cannot pass. The user counter is set once, before the loop, and has to survive all
    // three reopens.
    for (int16_t mode : {0, 3, 4}) {
        ASSERT_EQ(CSETFILE(&h_, mode), 0);
        ASSERT_EQ(CSETREC(&h_, 1000 + mode), 0);
        reopen('E');
        EXPECT_EQ(h_.nextrec, 1000 + mode) << "mode " << mode;
        EXPECT_EQ(h_.usercount, -77);
    }
}

TEST_F(FileValues, RecordCounterWrapsAtTheLargestLong) {
    // The largest value is still issued with a return of 0; only the stored next number wraps, to
    // INT32_MIN.
    ASSERT_EQ(CSETREC(&h_, INT32_MAX), 0);
    ASSERT_EQ(CNEXTREC(&h_), 0);
    EXPECT_EQ(h_.reqrcval, INT32_MAX);
    EXPECT_EQ(h_.nextrec, INT32_MIN);
}

TEST_F(FileValues, HeaderIsWrittenAtOnceOnlyInModesOneToThree) {
    // The write-back modes as such: a journal commits mode 4's header with
    // each bracket.
    ASSERT_EQ(CSETJRNL(&h_, 0), 0);
    for (int16_t mode : {0, 1, 2, 3, 4}) {
        ASSERT_EQ(CSETFILE(&h_, mode), 0);
        // The value differs per mode, so what an earlier round flushed cannot be mistaken for this
        // one: in mode 4 the file still holds 103 until the flush writes 104.
        ASSERT_EQ(CSETCNT(&h_, 100 + mode), 0);
        const bool at_once = mode >= 1 && mode <= 3;
        EXPECT_EQ(h_.hdrdirty, at_once ? 0 : 1) << "mode " << mode;
        IDXHEADER on_disk;
        ASSERT_EQ(HDRREAD(&h_, &on_disk), 0);
        // Checks both directions: the file must have the new value in modes 1 to 3 and must not
        // have it yet in modes 0 and 4.
        EXPECT_EQ(on_disk.usercount == 100 + mode, at_once) << "mode " << mode;
        EXPECT_EQ(CFLUSH(&h_), 0);
        EXPECT_EQ(h_.hdrdirty, 0);
        ASSERT_EQ(HDRREAD(&h_, &on_disk), 0);
        EXPECT_EQ(on_disk.usercount, 100 + mode) << "flushed";
    }
}

TEST_F(FileValues, CustomAreaLengthsAndTruncation) {
    uint8_t data[20];
    // Bytes 1 to 20, none of them zero, so copied bytes stand out from the zeroed receiving
    // buffer.
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(CSETCUST(&h_, data, 20), 0);
    uint8_t small[10] = {};
    // A buffer that is too short still receives what fits: reqdatalen reports the full 20 bytes
    // and retdatalen the 10 delivered.
    EXPECT_EQ(CGETCUST(&h_, small, 10), KR_TRUNCATED);
    EXPECT_EQ(h_.reqdatalen, 20);
    EXPECT_EQ(h_.retdatalen, 10);
    EXPECT_EQ(std::memcmp(small, data, 10), 0);

    // One byte more than the longest accepted area; 512 is accepted further down.
    std::vector<uint8_t> big(513, 9);
    EXPECT_EQ(CSETCUST(&h_, big.data(), 513), KR_BADARG);
    EXPECT_EQ(CSETCUST(&h_, big.data(), -1), KR_BADARG);
    EXPECT_EQ(h_.writenest, 0) << "a refused call leaves no bracket open";
    EXPECT_EQ(h_.customlen, 20);
    EXPECT_EQ(CGETCUST(&h_, small, -1), KR_BADARG);

    ASSERT_EQ(CSETCUST(&h_, big.data(), 512), 0);
    reopen('S');
    std::vector<uint8_t> back(512);
    ASSERT_EQ(CGETCUST(&h_, back.data(), 512), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 9));
    // A null pointer is accepted with length 0 and empties the area.
    ASSERT_EQ(CSETCUST(&h_, nullptr, 0), 0);
    EXPECT_EQ(h_.customlen, 0);
}

TEST_F(FileValues, ReadOnlyAndClosedHandlesAreRefused) {
    reopen('E', 1);
    EXPECT_EQ(CSETREC(&h_, 5), KR_READONLY);
    EXPECT_EQ(CSETCNT(&h_, 5), KR_READONLY);
    EXPECT_EQ(CSETCUST(&h_, "x", 1), KR_READONLY);
    // Issuing a number is not refused, but the header cannot be written;
    // the handle can still be closed.
    EXPECT_EQ(CNEXTREC(&h_), KR_WRITEFAIL);
    // The number is handed out in reqrcval even though the call reports a failure.
    EXPECT_EQ(h_.reqrcval, 1);
    ASSERT_EQ(MCLOSE(&h_), 0);
    // The braced list runs the calls from left to right on the closed handle before the loop
    // compares any result.
    for (int16_t rc : {CNEXTREC(&h_), CGETCNT(&h_), CSETCNT(&h_, 1), CFLUSH(&h_), CSETFILE(&h_, 1),
                       CGETCUST(&h_, nullptr, 0)})
        EXPECT_EQ(rc, KR_NOTOPEN);
}

TEST_F(FileValues, WriteBackModeRules) {
    EXPECT_EQ(CSETFILE(&h_, 5), -1);
    EXPECT_EQ(CSETFILE(&h_, -1), -1);
    // Refused modes leave the current one in place, here the 3 that a newly created file starts
    // with.
    EXPECT_EQ(h_.filemode, 3);
    reopen('S');
    EXPECT_EQ(CSETFILE(&h_, 3), 0);
    // On a shared handle mode 3 is accepted but stored as 1, while mode 4 is kept as given.
    EXPECT_EQ(h_.filemode, 1);
    EXPECT_EQ(CSETFILE(&h_, 4), 0);
    EXPECT_EQ(h_.filemode, 4);
    int64_t writes = nol::os::seam::calls(Op::Write);
    EXPECT_EQ(CFLUSH(&h_), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Write), writes) << "a shared flush writes nothing";
}

// Eight programs issue numbers at once; each number goes to exactly one.
TEST_F(FileValues, RecordNumbersAreUniqueAcrossProcesses) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    constexpr int kProcs = 8, kEach = 1000;
    std::vector<std::string> outputs;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcs; ++p) {
        outputs.push_back(path("numbers." + std::to_string(p)));
        const std::string out = outputs.back();
        children.push_back(std::make_unique<Child>([this, out](Child& me) {
            IDXFILE h{};
            // The exit codes tell the failed step: 2 for the open, 3 for issuing a number, 4 for
            // the close.
            if (BOPEN(&h, file_.c_str(), 'S', 2, nullptr) != 0) ::_exit(2);
            me.say(1);
            me.hear();  // start together
            FILE* f = std::fopen(out.c_str(), "w");
            for (int i = 0; i < kEach; ++i) {
                if (CNEXTREC(&h) != 0) ::_exit(3);
                std::fprintf(f, "%d\n", h.reqrcval);
            }
            // ::_exit does not flush stdio buffers, so without this close the last numbers could
            // be missing from the output.
            std::fclose(f);
            ::_exit(MCLOSE(&h) == 0 ? 0 : 4);
        }));
    }
    // All children must have the file open before any is released; otherwise an early one could
    // finish its 1000 numbers without competition.
    for (auto& c : children) ASSERT_EQ(c->hear(), 1);
    for (auto& c : children) c->say(1);
    for (auto& c : children) ASSERT_EQ(c->finish(), 0);

    std::set<int32_t> seen;
    for (const auto& out : outputs) {
        FILE* f = std::fopen(out.c_str(), "r");
        ASSERT_NE(f, nullptr);
        int v;
        while (std::fscanf(f, "%d", &v) == 1) EXPECT_TRUE(seen.insert(v).second) << "number " << v << " twice";
        std::fclose(f);
    }
    // 8000 distinct values with a smallest of 1 and a largest of 8000 leave no room for a gap.
    EXPECT_EQ(seen.size(), size_t{kProcs * kEach});
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kProcs * kEach);
    reopen('E');
    EXPECT_EQ(h_.nextrec, kProcs * kEach + 1);
}

// If the read fails, the test is marked failed but continues with whatever the zeroed header then
// holds.
IDXHEADER header_of(IDXFILE* h) {
    IDXHEADER header{};
    EXPECT_EQ(HDRREAD(h, &header), 0);
    return header;
}

bool same_header(IDXFILE* h, const IDXHEADER& before) {
    const IDXHEADER now = header_of(h);
    return std::memcmp(&now, &before, sizeof now) == 0;
}

TEST_F(FileValues, KeyTypeChangesOnlyWhereNoEntriesAre) {
    // This entry is what pins the type of key number 4; key number 3 stays empty. The flush puts
    // the header in the file before the snapshot is taken.
    ASSERT_EQ(CDUPADD(&h_, 4, "k", 1, nullptr, 0), 0);
    ASSERT_EQ(CFLUSH(&h_), 0);
    const IDXHEADER before = header_of(&h_);
    // Key number 3 could change, but 4 cannot: the call changes neither.
    const KEYDESC used[] = {{3, KT_LONG, nullptr}, {4, KT_LONG, nullptr}, {0, 0, nullptr}};
    EXPECT_EQ(CCHGNDX(&h_, used), KR_KEYTYPECHG);
    EXPECT_EQ(h_.keytype[3], KT_STRING);
    EXPECT_EQ(h_.keytype[4], KT_STRING);
    EXPECT_TRUE(same_header(&h_, before)) << "header unchanged";

    // Static because the handle keeps the pointer itself, as the keysegs checks show, so the list
    // must outlive the call.
    static const SEGDESC segs[] = {{KT_LONG, 1, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    // Key number 4 has an entry, but its type stays the same, so the call succeeds and changes
    // only the handle's segment list.
    const KEYDESC same[] = {{4, KT_STRING, segs}, {0, 0, nullptr}};
    EXPECT_EQ(CCHGNDX(&h_, same), 0);
    EXPECT_TRUE(same_header(&h_, before)) << "nothing to write";
    EXPECT_EQ(h_.keysegs[4], segs);

    const KEYDESC change[] = {{3, KT_SEGMENTED, segs}, {4, KT_STRING, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(CCHGNDX(&h_, change), 0);
    EXPECT_EQ(h_.keytype[3], KT_SEGMENTED);
    EXPECT_EQ(h_.keysegs[3], segs);
    EXPECT_EQ(h_.keysegs[4], nullptr) << "the lists are installed anew";
    EXPECT_EQ(header_of(&h_).keytype[3], KT_SEGMENTED) << "written at once";
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, change), 0) << "the file keeps the type";
}

TEST_F(FileValues, KeyTypeChangeRefusals) {
    static const SEGDESC bad_type[] = {{25, 1, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    static const SEGDESC no_segments[] = {{KR_SEGEND, 0, 0, 0, {}}};
    // Despite its name, first goes second in the list, behind a valid change for key number 2.
    struct Case {
        KEYDESC first;
        int16_t want;
    } cases[] = {
        {{26, KT_LONG, nullptr}, KR_KEYNUMRANGE},
        {{3, 21, nullptr}, KR_KEYTYPE},
        {{3, KT_SEGMENTED, bad_type}, KR_SEGLIST},
        {{3, KT_SEGMENTED, no_segments}, KR_SEGLIST},
        {{3, KT_STRING, bad_type}, KR_SEGLIST},  // also when the type stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // A valid change first: a refusal later in the list undoes nothing
        // because nothing was done.
        const KEYDESC list[] = {{2, KT_LONG, nullptr}, c.first, {0, 0, nullptr}};
        EXPECT_EQ(CCHGNDX(&h_, list), c.want);
        EXPECT_EQ(h_.keytype[2], KT_STRING);
        EXPECT_EQ(h_.keytype[3], KT_STRING);
    }
    EXPECT_EQ(CCHGNDX(&h_, nullptr), KR_KEYTYPE);
    const KEYDESC change[] = {{2, KT_LONG, nullptr}, {0, 0, nullptr}};
    reopen('E', 1);
    // The list is valid in itself, so the refusal comes from the read-only access alone.
    EXPECT_EQ(CCHGNDX(&h_, change), KR_READONLY);
    EXPECT_EQ(h_.keytype[2], KT_STRING);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(CCHGNDX(&h_, change), KR_NOTOPEN);
    EXPECT_EQ(CCHGNDX(nullptr, change), KR_NOTOPEN);
}

// In shared mode the new type reaches the file's header and the other
// openers, and nothing another opener wrote meanwhile is lost.
TEST_F(FileValues, KeyTypeChangeOnASharedFile) {
    reopen('S');
    IDXFILE other{};
    ASSERT_EQ(BOPEN(&other, file_.c_str(), 'S', 2, nullptr), 0);
    const std::vector<uint8_t> data(200, 7);
    // These adds grow the tree through the other handle while h_ makes no call, so the type change
    // must build on the header as the other opener left it.
    for (int32_t i = 0; i < 300; ++i)
        ASSERT_EQ(CDUPADD(&other, 1, "key", i, data.data(), 200), 0);
    const KEYDESC change[] = {{5, KT_LONG, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(CCHGNDX(&h_, change), 0);
    ASSERT_EQ(CDUPADD(&other, 1, "key", 300, data.data(), 200), 0);
    EXPECT_EQ(other.keytype[5], KT_LONG) << "the other opener sees the new type";
    ASSERT_EQ(MCLOSE(&other), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    // Opened with the same list, so that the types asked for agree with those now in the file.
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, change), 0);
    nol::TreeReport r = nol::check_structure(&h_);
    EXPECT_TRUE(r.sound()) << nol::describe(r);
    // 300 adds before the type change and one after it.
    EXPECT_EQ(r.entries_per_keynum[1], 301);
}

}  // namespace
