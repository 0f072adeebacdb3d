// The key calls: find results and the receiving buffer, unique and
// duplicate adds, change, save and delete in both open modes, and two
// programs on one file.
#include <noldb3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "btree/cursor.h"
#include "btree/node.h"
#include "btree/tree_builder.h"
#include "index_fixture.h"
#include "storage/nodecache.h"
#include "platform/child.h"

namespace {

using namespace index_test;
using nol::test::Child;

class KeyCalls : public IndexFile {};

TEST_F(KeyCalls, FindResultsAndWhatTheHandleDescribes) {
    const Bytes d = data_of(1, 600);  // three pieces under a two-byte key
    ASSERT_EQ(add("m", 7, d), 0);
    ASSERT_EQ(add("q", 1, data_of(2, 5)), 0);
    struct Case {
        const char* key;
        int32_t rcval;
        int16_t want;
    } cases[] = {{"m", 7, 0}, {"m", 0, 1}, {"m", -9, 1}, {"a", 0, 2}, {"l", 99, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << "/" << c.rcval);
        std::memset(buf_, 0, sizeof buf_);
        EXPECT_EQ(CFIND(&h_, kStr, c.key, c.rcval, buf_, sizeof buf_), c.want);
        EXPECT_EQ(h_.status, c.want);
        EXPECT_EQ(key_of(h_), "m");
        EXPECT_EQ(h_.reqkey, static_cast<void*>(h_.curkeybuf));
        EXPECT_EQ(h_.reqrcval, 7);
        EXPECT_EQ(h_.retdatalen, 600);
        EXPECT_EQ(got(h_), d) << "all pieces joined";
        EXPECT_EQ(h_.reqdata, static_cast<void*>(buf_));
    }
}

TEST_F(KeyCalls, FindCopiesNoMoreThanTheBuffer) {
    const Bytes d = data_of(3, 600);
    ASSERT_EQ(add("m", 7, d), 0);
    for (int16_t size : {0, 1, 100, 242, 243, 599, 600, 601}) {
        SCOPED_TRACE(size);
        std::memset(buf_, 0xEE, sizeof buf_);
        EXPECT_EQ(CFIND(&h_, kStr, "m", 7, buf_, size), 0);
        const int copied = size < 600 ? size : 600;
        EXPECT_EQ(h_.reqdatalen, copied);
        EXPECT_EQ(h_.retdatalen, size == 0 ? 0 : 600) << "a size of 0 skips the copy";
        EXPECT_EQ(Bytes(buf_, buf_ + copied), Bytes(d.begin(), d.begin() + copied));
        EXPECT_EQ(buf_[copied], 0xEE) << "nothing past the buffer";
    }
}

// An add of a one-piece item takes the key length its checks measured;
// the add of a piece measures it itself. Both leave the same cursor
// record (the key bytes past the key's length are the record's own: each
// call starts on the same filler) and the same file, for string and long
// keys, as a duplicate and as a unique add.
TEST_F(KeyCalls, AnItemAddLeavesWhatTheAddOfItsPieceLeaves) {
    struct Case {
        int16_t keynum;
        int datalen;
        int16_t mode;
    };
    const Case cases[] = {{kStr, 0, KR_ADD_DUP},   {kStr, 30, KR_ADD_UNIQUE}, {kStr, 200, KR_ADD_DUP},
                          {kLong, 0, KR_ADD_UNIQUE}, {kLong, 30, KR_ADD_DUP}, {kLong, 200, KR_ADD_UNIQUE}};
    IDXFILE piecewise{};
    const std::string other = path("pieces.idx");
    ASSERT_EQ(BCREATE(&piecewise, other.c_str(), 'E', 1, kKeys), 0);
    auto record = [](IDXFILE* h, int16_t keynum) {
        const KRCURSOR* c = nol::existing_cursor(h, keynum);
        const auto* p = reinterpret_cast<const uint8_t*>(c);
        return c ? Bytes(p, p + sizeof *c) : Bytes{};
    };
    auto fill_key = [](IDXFILE* h, int16_t keynum) {
        if (KRCURSOR* c = XLOCKCURADR(h, keynum)) std::memset(c->curkey, 0xAA, sizeof c->curkey);
    };
    for (int round = 0; round < 40; ++round) {
        const Case& c = cases[round % std::size(cases)];
        SCOPED_TRACE(testing::Message() << "add " << round);
        const Bytes d = data_of(round, c.datalen);
        char text[16];
        std::snprintf(text, sizeof text, "k%03d", (round * 37) % 101);
        const int32_t number = (round * 37) % 101 - 50;
        const void* key = c.keynum == kStr ? static_cast<const void*>(text) : &number;
        const auto len = static_cast<int16_t>(d.size());

        for (IDXFILE* h : {&h_, &piecewise}) {
            fill_key(h, c.keynum);
            h->reqkeynum = c.keynum;
            h->reqkey = const_cast<void*>(key);
            h->reqrcval = round;
            h->reqdata = const_cast<uint8_t*>(d.data());
            h->reqdatalen = len;
        }
        ASSERT_EQ(___CADD(&h_, c.mode), 0);
        piecewise.reqdbyte = nol::kLastPiece;
        ASSERT_EQ(ADDKEY(&piecewise, c.mode), 0);
        EXPECT_EQ(record(&h_, c.keynum), record(&piecewise, c.keynum));
    }
    ASSERT_EQ(MCLOSE(&piecewise), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(nol::test::read_file(file_), nol::test::read_file(other));
}

TEST_F(KeyCalls, BadArgumentsAreRefused) {
    ASSERT_EQ(add("m", 7, data_of(1, 10)), 0);
    void* wraps = reinterpret_cast<void*>(UINTPTR_MAX - 4);
    struct Case {
        int16_t keynum;
        void* buffer;
        int16_t size;
    } cases[] = {{0, buf_, 10},  {31, buf_, 10},       {-1, buf_, 10},
                 {kStr, buf_, -1}, {kStr, nullptr, 10}, {kStr, wraps, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keynum << "/" << c.size);
        h_.status = 0;
        EXPECT_EQ(CFIND(&h_, c.keynum, "m", 7, c.buffer, c.size), KR_BADARG);
        EXPECT_EQ(h_.status, KR_BADARG);
    }
    EXPECT_EQ(CDELETE(&h_, 31, "m", 7), KR_BADARG);
    EXPECT_EQ(CFIND(&h_, kStr, "m", 7, nullptr, 0), 0) << "no buffer is fine for no data";
    EXPECT_EQ(CFIND(nullptr, kStr, "m", 7, buf_, 10), KR_NOTOPEN);
    ASSERT_EQ(MCLOSE(&h_), 0);
    for (int16_t rc :
         {CFIND(&h_, kStr, "m", 7, buf_, 10), CUNQADD(&h_, kStr, "n", 1, nullptr, 0),
          CDUPADD(&h_, kStr, "n", 1, nullptr, 0), CCHANGE(&h_, kStr, "m", 7, nullptr, 0),
          CSAVE(&h_, kStr, "m", 7, nullptr, 0), CDELETE(&h_, kStr, "m", 7)})
        EXPECT_EQ(rc, KR_NOTOPEN);
}

// Past the last key of key number 1, with entries of key number 2 after it.
TEST_F(KeyCalls, FindPastTheLastKeyLeavesNoCurrentEntry) {
    ASSERT_EQ(add("a", 1, data_of(1, 8)), 0);
    ASSERT_EQ(add("b", 1, data_of(2, 8)), 0);
    const int32_t lk = 5;
    ASSERT_EQ(CDUPADD(&h_, kLong, &lk, 1, "xyz", 3), 0);
    EXPECT_EQ(CFIND(&h_, kStr, "z", 0, buf_, sizeof buf_), KR_NOTFOUND);
    EXPECT_EQ(h_.status, KR_NOTFOUND);
    EXPECT_EQ(h_.reqdatalen, 0);
    EXPECT_EQ(h_.retdatalen, 0);
    EXPECT_EQ(h_.reqrcval, 0);
    EXPECT_EQ(key_of(h_), "");
    EXPECT_EQ(CGETCUR(&h_, kStr, buf_, sizeof buf_), KR_NOTFOUND);
    EXPECT_EQ(CNEXT(&h_, kStr, buf_, sizeof buf_), KR_NOTFOUND);
    EXPECT_EQ(CPREV(&h_, kStr, buf_, sizeof buf_), 0) << "the search stopped past the end";
    EXPECT_EQ(key_of(h_), "b");
}

TEST_F(KeyCalls, UniqueAddRefusesTheKeyUnderAnyRecordValue) {
    ASSERT_EQ(CUNQADD(&h_, kStr, "k", 5, "five", 4), 0);
    for (int32_t rc : {5, 9, 0, -3, INT32_MAX}) {
        SCOPED_TRACE(rc);
        EXPECT_EQ(CUNQADD(&h_, kStr, "k", rc, "other", 5), KR_NOTFOUND);
        EXPECT_EQ(h_.status, KR_NOTFOUND);
    }
    EXPECT_EQ(entries(&h_, kStr), 1);
    EXPECT_EQ(CUNQADD(&h_, kStr, "j", 1, "j", 1), 0) << "a key before an existing one";
    EXPECT_EQ(CUNQADD(&h_, kStr, "l", 1, "l", 1), 0) << "after the last one";

    EXPECT_EQ(CDUPADD(&h_, kStr, "k", 9, "nine", 4), 0);
    EXPECT_EQ(CDUPADD(&h_, kStr, "k", 9, "again", 5), KR_NOTFOUND);
    EXPECT_EQ(CDUPADD(&h_, kStr, "k", 5, "again", 5), KR_NOTFOUND);
    EXPECT_EQ(entries(&h_, kStr), 4);
    ASSERT_EQ(CFIND(&h_, kStr, "k", 9, buf_, sizeof buf_), 0);
    EXPECT_EQ(got(h_), Bytes({'n', 'i', 'n', 'e'}));
    ASSERT_EQ(CFIND(&h_, kStr, "k", 5, buf_, sizeof buf_), 0);
    EXPECT_EQ(got(h_), Bytes({'f', 'i', 'v', 'e'}));

    // A key held only under a negative record value sorts before (key, 0).
    ASSERT_EQ(CDUPADD(&h_, kStr, "m", -5, "neg", 3), 0);
    EXPECT_EQ(CUNQADD(&h_, kStr, "m", 7, "seven", 5), KR_NOTFOUND);
    EXPECT_EQ(entries(&h_, kStr), 5);
}

// A caller may hand the handle's own current key back as the key of an
// add; the uniqueness search must not replace it with what it finds.
TEST_F(KeyCalls, UniqueAddKeepsAKeyThatLivesInTheHandle) {
    struct Case {
        char mode;
        const char* key;
    } cases[] = {{'E', "k"}, {'S', "m"}};
    for (const Case& c : cases) ASSERT_EQ(add(c.key, 5, data_of(1, 4)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        reopen(c.mode);
        ASSERT_EQ(CFIND(&h_, kStr, c.key, 5, buf_, sizeof buf_), 0);
        ASSERT_EQ(h_.reqkey, static_cast<void*>(h_.curkeybuf));
        EXPECT_EQ(CUNQADD(&h_, kStr2, h_.reqkey, 1, "x", 1), 0);
        EXPECT_EQ(CFIND(&h_, kStr2, c.key, 1, buf_, sizeof buf_), 0);
        ASSERT_EQ(CFIND(&h_, kStr, c.key, 5, buf_, sizeof buf_), 0);
        EXPECT_EQ(CSAVE(&h_, kStr2, h_.reqkey, 2, "y", 1), 0);
        EXPECT_EQ(CFIND(&h_, kStr2, c.key, 2, buf_, sizeof buf_), 0);
    }
    EXPECT_EQ(CFIND(&h_, kStr2, "", 0, nullptr, 0), 2) << "no empty key was added";
    EXPECT_EQ(key_of(h_), "k");
    EXPECT_EQ(entries(&h_, kStr2), 4);
}

class KeyCallsByMode : public KeyCalls, public testing::WithParamInterface<char> {};

TEST_P(KeyCallsByMode, ChangeAndSaveReplaceOrAdd) {
    reopen(GetParam());
    const Bytes d1 = data_of(1, 10), d2 = data_of(2, 500), d3 = data_of(3, 20);
    EXPECT_EQ(CCHANGE(&h_, kStr, "x", 1, d1.data(), 10), KR_NOTFOUND);
    EXPECT_EQ(h_.status, KR_NOTFOUND);
    EXPECT_EQ(entries(&h_, kStr), 0);

    EXPECT_EQ(CSAVE(&h_, kStr, "x", 1, d1.data(), 10), 0) << "a missing key is added";
    EXPECT_EQ(CSAVE(&h_, kStr, "x", 1, d2.data(), 500), 0) << "an existing one replaced";
    EXPECT_EQ(entries(&h_, kStr), 3);
    ASSERT_EQ(CFIND(&h_, kStr, "x", 1, buf_, sizeof buf_), 0);
    EXPECT_EQ(got(h_), d2);

    EXPECT_EQ(CCHANGE(&h_, kStr, "x", 1, d3.data(), 20), 0);
    EXPECT_EQ(entries(&h_, kStr), 1);
    ASSERT_EQ(CFIND(&h_, kStr, "x", 1, buf_, sizeof buf_), 0);
    EXPECT_EQ(got(h_), d3);
    EXPECT_EQ(CCHANGE(&h_, kStr, "x", 2, d1.data(), 10), KR_NOTFOUND) << "record value differs";
    EXPECT_EQ(CSAVE(&h_, kStr, "x", 2, d1.data(), 10), 0);
    EXPECT_EQ(entries(&h_, kStr), 2);

    // Shared changes lock the entry only while they change it.
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 0);
    EXPECT_EQ(h_.lockflag[kStr], 'U');
    EXPECT_EQ(h_.writenest, 0);
    EXPECT_EQ(h_.readnest, 0);
}

TEST_P(KeyCallsByMode, DeleteRemovesEveryPieceOfExactlyThatEntry) {
    reopen(GetParam());
    ASSERT_EQ(add("a", 1, data_of(1, 600)), 0);
    ASSERT_EQ(add("a", 2, data_of(2, 8)), 0);
    ASSERT_EQ(add("b", 1, data_of(3, 8)), 0);
    EXPECT_EQ(CDELETE(&h_, kStr, "a", 3), KR_NOTFOUND);
    EXPECT_EQ(CDELETE(&h_, kStr, "c", 1), KR_NOTFOUND);
    EXPECT_EQ(CDELETE(&h_, kStr, "a", 1), 0);
    EXPECT_EQ(entries(&h_, kStr), 2);
    EXPECT_EQ(CFIND(&h_, kStr, "a", 0, buf_, sizeof buf_), 1);
    EXPECT_EQ(h_.reqrcval, 2);
    EXPECT_EQ(got(h_), data_of(2, 8));
    EXPECT_EQ(CDELETE(&h_, kStr, "a", 1), KR_NOTFOUND) << "deleted once";
}

INSTANTIATE_TEST_SUITE_P(Modes, KeyCallsByMode, testing::Values('E', 'S'));

TEST_F(KeyCalls, ReadOnlyHandleRefusesEveryChange) {
    ASSERT_EQ(add("a", 1, data_of(1, 8)), 0);
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        reopen(mode, 1);
        h_.status = 1234;
        EXPECT_EQ(CDELETE(&h_, kStr, "a", 1), KR_READONLY);
        EXPECT_EQ(h_.status, 1234) << "not stored";
        EXPECT_EQ(CUNQADD(&h_, kStr, "b", 1, "b", 1), KR_READONLY);
        EXPECT_EQ(CDUPADD(&h_, kStr, "b", 1, "b", 1), KR_READONLY);
        EXPECT_EQ(CCHANGE(&h_, kStr, "a", 1, "b", 1), KR_READONLY);
        EXPECT_EQ(CSAVE(&h_, kStr, "a", 1, "b", 1), KR_READONLY);
        EXPECT_EQ(CFIND(&h_, kStr, "a", 1, buf_, sizeof buf_), 0);
        EXPECT_EQ(got(h_), data_of(1, 8));
        EXPECT_EQ(entries(&h_, kStr), 1);
    }
}

// Another program's add is seen by this one's next call; its record lock
// stops this one's delete and change.
TEST_F(KeyCalls, SharedFileBetweenTwoPrograms) {
    reopen('S');
    const Bytes d = data_of(9, 300);
    Child other([&](Child& me) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) ::_exit(2);
        me.say(1);
        me.hear();
        me.say(CUNQADD(&h, kStr, "new", 4, d.data(), 300) == 0);
        me.hear();
        uint8_t none[1];
        bool locked = CFIND(&h, kStr, "new", 4, none, 0) == 0 && MSETLOCK(&h, kStr) == 0;
        me.say(locked);
        me.hear();
        me.say(MCLOSE(&h) == 0);
        me.hear();
    });
    ASSERT_EQ(other.hear(), 1);
    EXPECT_EQ(CFIND(&h_, kStr, "new", 4, buf_, sizeof buf_), KR_NOTFOUND);
    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    ASSERT_EQ(CFIND(&h_, kStr, "new", 4, buf_, sizeof buf_), 0);
    EXPECT_EQ(got(h_), d);
    EXPECT_EQ(CUNQADD(&h_, kStr, "new", 5, "x", 1), KR_NOTFOUND);

    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    EXPECT_EQ(CDELETE(&h_, kStr, "new", 4), KR_LOCKED);
    EXPECT_EQ(CCHANGE(&h_, kStr, "new", 4, "x", 1), KR_LOCKED);
    EXPECT_EQ(CSAVE(&h_, kStr, "new", 4, "x", 1), KR_LOCKED);
    EXPECT_EQ(CDELETE(&h_, kStr, "new", 5), KR_NOTFOUND);
    EXPECT_EQ(entries(&h_, kStr), 2) << "the item is whole";

    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    EXPECT_EQ(CCHANGE(&h_, kStr, "new", 4, "x", 1), 0) << "the lock went with its owner";
    EXPECT_EQ(CDELETE(&h_, kStr, "new", 4), 0);
    EXPECT_EQ(entries(&h_, kStr), 0);
    EXPECT_EQ(entries(&h_, KR_LOCKKEY), 0);
    other.say(1);
    EXPECT_EQ(other.finish(), 0);
}

}  // namespace

// A unique add searches for the key and then for its place; the second
// search may take the first one's leaf. Whatever it does, the add must
// leave the cache list, the search buffer, the path and the position as
// the two full searches leave them, with stale separators of deleted keys
// in the tree and with caches of every size.
class UniqueAddSecondSearch : public KeyCalls,
                              public testing::WithParamInterface<std::tuple<int, int>> {
protected:
    struct Snapshot {
        int16_t rc;
        std::vector<std::pair<int32_t, int16_t>> cache;
        int32_t srchnode;
        Bytes srchimage;
        std::vector<int32_t> path;
        int16_t pathkey, lastcmp, lastkeycmp;
        Bytes cursor;
        bool operator==(const Snapshot&) const = default;
    };

    Snapshot snap(IDXFILE* h, int16_t rc) {
        Snapshot s{rc, nol::test::cache_order(h), nol::g_srchbuf.ownernde, {}, {}, h->pathkey,
                   h->lastcmp, h->lastkeycmp, {}};
        const auto* img = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf.image);
        s.srchimage.assign(img, img + KR_NODELEN);
        s.path.assign(h->path, h->path + h->levels);
        if (const KRCURSOR* c = nol::existing_cursor(h, kStr)) {
            const auto* p = reinterpret_cast<const uint8_t*>(c);
            s.cursor.assign(p, p + sizeof *c);
        }
        return s;
    }

    // What CUNQADD does, through the inner calls, with no reuse possible:
    // a find from the smallest record value, then the add.
    static int16_t two_searches(IDXFILE* h, const char* key, int32_t rcval, const Bytes& d) {
        h->reqkeynum = kStr;
        h->reqkey = const_cast<char*>(key);
        h->reqrcval = INT32_MIN;
        h->reqdata = nullptr;
        h->reqdatalen = 0;
        const int16_t found = _CFIND(h);
        if (found == 0 || found == 1) return KR_NOTFOUND;
        if (found < KR_NOTFOUND) return found;
        h->reqkeynum = kStr;
        h->reqkey = const_cast<char*>(key);
        h->reqrcval = rcval;
        h->reqdata = const_cast<uint8_t*>(d.data());
        h->reqdatalen = static_cast<int16_t>(d.size());
        return ___CADD(h, KR_ADD_UNIQUE);
    }

    std::vector<Snapshot> run(const std::string& name, bool unique_call) {
        const auto [buffers, dbmode] = GetParam();
        if (CHECKPSP(&h_) == 'O') {
            EXPECT_EQ(MCLOSE(&h_), 0);
        }
        EXPECT_EQ(KRBUFNUM(static_cast<int16_t>(buffers)), 0);
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, path(name).c_str(), 'E', 2, kKeys), 0);
        h.dbmode = static_cast<int16_t>(dbmode);
        EXPECT_EQ(CSETFILE(&h, 0), 0);
        std::vector<Snapshot> out;
        std::vector<int32_t> stored(1500, INT32_MIN);
        uint32_t x = 12345;
        char key[16];
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245 + 12345;
            const int n = static_cast<int>((x >> 8) % 1500);
            std::snprintf(key, sizeof key, "k%04d", n);
            if (i > 1500 && (x >> 20) % 4 == 0) {
                // Deletes leave separators that still hold the key, and
                // the key comes back under other record values.
                if (stored[n] != INT32_MIN) {
                    EXPECT_EQ(CDELETE(&h, kStr, key, stored[n]), 0);
                }
                stored[n] = INT32_MIN;
                continue;
            }
            const int32_t rcval = static_cast<int32_t>((x >> 4) % 5) - 2;
            const Bytes d = data_of(n, (x >> 24) % 16 == 0 ? 600 : 30);
            const int16_t rc =
                unique_call
                    ? CUNQADD(&h, kStr, key, rcval, d.data(), static_cast<int16_t>(d.size()))
                    : two_searches(&h, key, rcval, d);
            if (rc == 0) stored[n] = rcval;
            out.push_back(snap(&h, rc));
        }
        EXPECT_GE(h.levels, 3);
        EXPECT_EQ(MCLOSE(&h), 0);
        return out;
    }
};

TEST_P(UniqueAddSecondSearch, LeavesWhatTwoFullSearchesLeave) {
    const std::vector<Snapshot> want = run("two.idx", false);
    nol::test::expect_same_runs(run("one.idx", true), want, "add");
    EXPECT_EQ(nol::test::read_file(path("one.idx")), nol::test::read_file(path("two.idx")));
    EXPECT_EQ(KRBUFNUM(10), 0);
}

INSTANTIATE_TEST_SUITE_P(CachesAndModes, UniqueAddSecondSearch,
                         testing::Combine(testing::Values(0, 2, 10, 2000), testing::Values(0, 1)));

// Without a cache both searches of a unique add read the disk, so a read
// that fails in either one fails the add.
TEST_F(UniqueAddSecondSearch, WithoutACacheEveryReadCanFail) {
    using nol::os::seam::Op;
    if (CHECKPSP(&h_) == 'O') {
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
    ASSERT_EQ(KRBUFNUM(0), 0);
    IDXFILE h{};
    ASSERT_EQ(BCREATE(&h, path("base.idx").c_str(), 'E', 2, kKeys), 0);
    char key[16];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(key, sizeof key, "k%04d", (i * 7919) % 2000);
        ASSERT_EQ(CUNQADD(&h, kStr, key, i, "0123456789", 10), 0);
    }
    ASSERT_GE(h.levels, 3);
    ASSERT_EQ(MCLOSE(&h), 0);
    const Bytes base = nol::test::read_file(path("base.idx"));
    for (int nth = 1; nth <= 2 * h.levels + 1; ++nth) {
        SCOPED_TRACE(nth);
        int16_t rc[2];
        for (int way = 0; way < 2; ++way) {
            const std::string name = path("copy.idx");
            {
                std::ofstream out(name, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(base.data()),
                          static_cast<std::streamsize>(base.size()));
            }
            IDXFILE c{};
            ASSERT_EQ(BOPEN(&c, name.c_str(), 'E', 2, kKeys), 0);
            nol::os::seam::fail_nth(Op::Read, nth);
            const Bytes d = data_of(1, 10);
            rc[way] = way == 0 ? CUNQADD(&c, kStr, "k0999x", 5, d.data(), 10)
                               : two_searches(&c, "k0999x", 5, d);
            nol::os::seam::reset();
            ASSERT_EQ(MCLOSE(&c), 0);
        }
        EXPECT_EQ(rc[0], rc[1]);
    }
    EXPECT_EQ(KRBUFNUM(10), 0);
}

// The add's search may take the first search's place in the leaf only
// when no entry that search tested held the key. In a leaf out of order
// ("k" under record value 5 between "m" and "n") the first search meets
// the key, yet ends on "m" and finds no equal key; the second search,
// under record value 7, turns the other way at "k" and ends before "n".
TEST_F(UniqueAddSecondSearch, ALeafOutOfOrderIsScannedAgain) {
    using btree_test::Item;
    using btree_test::S;
    std::vector<Snapshot> got[2];
    for (int way = 0; way < 2; ++way) {
        if (CHECKPSP(&h_) == 'O') {
            ASSERT_EQ(MCLOSE(&h_), 0);
        }
        IDXFILE h{};
        const std::string name = path(way == 0 ? "one.idx" : "two.idx");
        ASSERT_EQ(BCREATE(&h, name.c_str(), 'E', 2, kKeys), 0);
        auto item = [](const char* key, int32_t rcval) {
            return Item{kStr, S(key), rcval, btree_test::kLast, {}};
        };
        const auto shape = btree_test::build_tree(&h, {btree_test::Leaf{item("z", 0)}});
        btree_test::rewrite_leaf(&h, shape.leaf(0),
                                 {item("m", 0), item("k", 5), item("n", 0), item("z", 0)});
        const Bytes d = data_of(3, 20);
        for (const char* key : {"k", "a", "k"}) {
            const int16_t rc = way == 0 ? CUNQADD(&h, kStr, key, 7, d.data(), 20)
                                        : two_searches(&h, key, 7, d);
            got[way].push_back(snap(&h, rc));
        }
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    nol::test::expect_same_runs(got[0], got[1], "add");
    EXPECT_EQ(nol::test::read_file(path("one.idx")), nol::test::read_file(path("two.idx")));
}

// Keys k0000.. with record values 0.., enough for a tree of two levels.
static void add_numbered_keys(IDXFILE* h, int count) {
    char key[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(key, sizeof key, "k%04d", i);
        ASSERT_EQ(CUNQADD(h, kStr, key, i, "0123456789", 10), 0);
    }
}

// A read that fails while a unique add looks for its key proves nothing
// about the key: the add fails and adds nothing, with or without a cache.
TEST_F(KeyCalls, AUniqueAddWhoseSearchCannotReadFailsAndAddsNothing) {
    using nol::os::seam::Op;
    ASSERT_NO_FATAL_FAILURE(add_numbered_keys(&h_, 600));
    ASSERT_GE(h_.levels, 2);
    for (int16_t buffers : {0, 10}) {
        for (int nth = 1; nth <= h_.levels + 1; ++nth) {
            SCOPED_TRACE(testing::Message() << buffers << " buffers, read " << nth);
            ASSERT_EQ(MCLOSE(&h_), 0);
            ASSERT_EQ(KRBUFNUM(buffers), 0);
            ASSERT_EQ(open(&h_, 'E'), 0);
            nol::os::seam::fail_nth(Op::Read, nth);
            const int16_t rc = CUNQADD(&h_, kStr, "k0300", 9999, "x", 1);
            nol::os::seam::reset();
            EXPECT_LT(rc, 0);
            EXPECT_EQ(CFIND(&h_, kStr, "k0300", 9999, buf_, sizeof buf_), 2) << "not added";
        }
    }
    EXPECT_EQ(entries(&h_, kStr), 600);
}

// In shared mode a delete also asks key number 30 whether another program
// holds the record lock. A read that fails anywhere on the way fails the
// delete, and what failed deleted nothing.
TEST_F(KeyCalls, ASharedDeleteWhoseReadFailsReportsIt) {
    using nol::os::seam::Op;
    ASSERT_NO_FATAL_FAILURE(add_numbered_keys(&h_, 600));
    char key[16];
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(KRBUFNUM(0), 0);
    ASSERT_EQ(open(&h_, 'S'), 0);
    int failed = 0;
    for (int nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(testing::Message() << "read " << nth);
        std::snprintf(key, sizeof key, "k%04d", 100 + nth);
        nol::os::seam::fail_nth(Op::Read, nth);
        const int16_t rc = CDELETE(&h_, kStr, key, 100 + nth);
        nol::os::seam::reset();
        ASSERT_LE(rc, 0);
        if (rc < 0) ++failed;
        EXPECT_EQ(CFIND(&h_, kStr, key, 100 + nth, buf_, sizeof buf_), rc == 0 ? 2 : 0);
    }
    EXPECT_GT(failed, 3);
    EXPECT_EQ(KRBUFNUM(10), 0);
}
