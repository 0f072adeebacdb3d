// The C++ interface of noldb3.hpp: handles that close on every way out of
// a scope, status codes as error codes with the library's texts, key calls
// with their answers, and iteration that walks as CFIRST/CNEXT and
// CLAST/CPREV do.
#include <fcntl.h>
#include <noldb3.hpp>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<std::byte>;

// Every status code noldb3.h defines.
constexpr int16_t kStatuses[] = {
    KR_NOTFOUND,    KR_BADARG,      KR_NOTOPEN,     KR_WRITEFAIL,  KR_BADHEADER,    KR_SEEKFAIL,
    KR_DISKFULL,    KR_SHORTREAD,   KR_OLDFILE,     KR_NEWFILE,    KR_PIECEORDER,   KR_DAMAGEDKEY,
    KR_NOKEYFIELD,  KR_NOCURRENT,   KR_NOIMAGE,     KR_SIGNATURE,  KR_CHECKSUM,     KR_FIELDTYPE,
    KR_FIELDKEYTYPE, KR_FIELDDUP,   KR_FIELDLEN,    KR_KEYTOOLONG, KR_KEYNUMRANGE,  KR_TRUNCATED,
    KR_EXISTS,      KR_DAMAGED,     KR_FREELIST,    KR_BYTEORDER,  KR_READONLY,     KR_NOMEMORY,
    KR_KEYTYPE,     KR_KEYTYPECHG,  KR_SEGLIST,     KR_INTERRUPTED, KR_SHAREDOPEN,  KR_BUSY,
    KR_LOCKED,      KR_LOCKMINE,    KR_LOCKFREE,    KR_NORECLOCK,  KR_RELOCK,       KR_LOCKCHECK,
    KR_APPID};

// The key numbers used in the tests rest on this table: 1 is text compared without regard to case,
// 2 takes 32-bit numbers, 3 takes signed 16-bit numbers, and 4 takes counted text that may hold
// zero bytes.
const KEYDESC kKeys[] = {{1, KT_ISTRING, nullptr}, {2, KT_LONG, nullptr},
                         {3, KT_SHORT, nullptr},   {4, KT_COUNTED, nullptr}};

// fcntl fails with EBADF only for a number that is no open descriptor, so other errors still count
// as open. The system hands out closed numbers again, so call this before anything else opens a
// file.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string text_of(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class CppApi : public nol::test::TempDir {
protected:
    std::string file() const { return path("cpp.idx"); }

    // True when the file holds key 1 "kept" under record value 7: what a
    // scope that created it wrote before it was left.
    bool holds_kept() {
        auto f = noldb3::IndexFile::open(file(), noldb3::Mode::exclusive,
                                         noldb3::Access::read_only, kKeys);
        Bytes buf(64);
        auto hit = f.find(1, "kept", 7, buf);
        // The test of hit comes first because find gives an empty result when no entry lies at or
        // after the one asked for. A match of exact means that key and record value both agree.
        return hit && hit->match == noldb3::Match::exact &&
               text_of(Bytes(buf.begin(), buf.begin() + hit->copied)) == "data";
    }
};

// ---- status codes ----------------------------------------------------------

TEST(CppStatus, MessagesAreTheStatusTextsAndCodesCompareByName) {
    for (int16_t st : kStatuses) {
        std::error_code ec = noldb3::status_code(st);
        EXPECT_EQ(ec.category().name(), std::string("noldb3"));
        EXPECT_EQ(ec.value(), st);
        EXPECT_EQ(ec.message(), KRSTATUSTEXT(st)) << st;
        noldb3::Error e(ec, "CFIND");
        EXPECT_EQ(e.status(), st);
        EXPECT_NE(std::string(e.what()).find(std::string("CFIND: ") + KRSTATUSTEXT(st)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(noldb3::status_code(0));
    EXPECT_FALSE(noldb3::status_code(2));  // a search result, not a failure
    EXPECT_EQ(noldb3::status_code(KR_EXISTS), noldb3::errc::exists);
    EXPECT_NE(noldb3::status_code(KR_EXISTS), noldb3::errc::busy);
    // A value that is no 16-bit code must not alias one (65535 is -1).
    EXPECT_EQ(noldb3::noldb3_category().message(65535), "unknown status code");
}

// ---- handles close on every way out --------------------------------------

TEST_F(CppApi, AHandleIsClosedWhenItsScopeEndsNormallyOrByAnException) {
    for (bool by_exception : {false, true}) {
        SCOPED_TRACE(by_exception ? "exception" : "normal end");
        // The second pass needs the name free again, since create refuses a file that exists.
        std::filesystem::remove(file());
        int fd = -1;
        try {
            auto f = noldb3::IndexFile::create(file(), kKeys);
            fd = f.handle()->fd;
            // Deferred writes: the entry reaches the file only if the
            // handle is closed with MCLOSE, not merely dropped.
            ASSERT_EQ(CSETFILE(f.handle(), 0), 0);
            ASSERT_TRUE(f.add(1, "kept", 7, "data"));
            ASSERT_TRUE(fd_open(fd));
            // Thrown while f is still in scope: unwinding destroys f before the catch block is
            // entered, so the checks below see what its destructor did.
            if (by_exception) throw std::runtime_error("leaving");
        } catch (const std::runtime_error&) {
        }
        // This check has to come before holds_kept(), whose own open may be given the same
        // descriptor number.
        EXPECT_FALSE(fd_open(fd));
        EXPECT_TRUE(holds_kept());
    }
}

TEST_F(CppApi, MovesHandOverTheHandleAndAnAssignmentClosesTheOldOne) {
    auto a = noldb3::IndexFile::create(file(), kKeys);
    ASSERT_TRUE(a.add(1, "kept", 7, "data"));
    const int fd_a = a.handle()->fd;
    noldb3::IndexFile b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(fd_open(fd_a));
    // The new file is created while b still holds the old one open, so it cannot get the number
    // fd_a. A closed fd_a can then only come from the assignment.
    b = noldb3::IndexFile::create(path("other.idx"), kKeys);
    EXPECT_FALSE(fd_open(fd_a));
    EXPECT_TRUE(b.is_open());
    b.close();
    EXPECT_FALSE(b.is_open());
    EXPECT_TRUE(holds_kept());
    // A closed file answers every call with "handle not open".
    std::error_code ec;
    // The overload with an error code reports through it and returns false. False alone would also
    // fit an entry that is already there, so ec is checked too.
    EXPECT_FALSE(b.add(1, "x", 1, {}, ec));
    EXPECT_EQ(ec, noldb3::errc::not_open);
}

TEST_F(CppApi, AFailedCreateOrOpenLeavesNothingOpen) {
    noldb3::IndexFile::create(file(), kKeys).close();
    std::error_code ec;
    auto f = noldb3::IndexFile::create(file(), kKeys, ec);
    EXPECT_EQ(ec, noldb3::errc::exists);
    EXPECT_FALSE(f.is_open());
    try {
        noldb3::IndexFile::create(file(), kKeys);
        ADD_FAILURE() << "no exception";
    } catch (const noldb3::Error& e) {
        EXPECT_EQ(e.status(), KR_EXISTS);
    }
    EXPECT_THROW(noldb3::IndexFile::open(path("missing.idx")), noldb3::Error);
    auto g = noldb3::IndexFile::open(path("missing.idx"), ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(g.is_open());
}

// ---- key calls -------------------------------------------------------------

TEST_F(CppApi, KeyCallsAnswerYesOrNoAndFailWithTheStatus) {
    auto f = noldb3::IndexFile::create(file(), kKeys);
    // add_unique looks at the key alone, while add refuses only the same key with the same record
    // value. After these four calls the key is held twice, under 10 and 12.
    EXPECT_TRUE(f.add_unique(1, "Berg, Anna", 10, "card of Anna"));
    EXPECT_FALSE(f.add_unique(1, "BERG, anna", 11, "another"));  // folded: the same key
    EXPECT_TRUE(f.add(1, "Berg, Anna", 12, "second card"));
    EXPECT_FALSE(f.add(1, "Berg, Anna", 12, "again"));
    EXPECT_TRUE(f.add(2, 1980, 10));
    EXPECT_TRUE(f.add(3, -7, 10));
    EXPECT_TRUE(f.add(4, std::string_view("a\0b", 3), 10, "counted"));
    const std::byte raw[] = {std::byte{0x2A}, std::byte{0}, std::byte{0}, std::byte{0}};
    EXPECT_TRUE(f.add(2, noldb3::Key::bytes(raw), 11));

    Bytes buf(64);
    auto hit = f.find(1, "berg, anna", 10, buf);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->match, noldb3::Match::exact);
    EXPECT_EQ(text_of(Bytes(buf.begin(), buf.begin() + hit->copied)), "card of Anna");
    // No entry has record value 11, so the search moves on to the next one in order, 12, which
    // still has the key asked for: same_key.
    hit = f.find(1, "Berg, Anna", 11, buf);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->match, noldb3::Match::same_key);
    EXPECT_EQ(hit->rcval, 12);
    // Key number 2 holds 42 and 1980. Nothing has the key 0, so the answer is the first entry
    // above it, 42 under record value 11.
    hit = f.find(2, 0, 0, buf);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->match, noldb3::Match::greater);
    EXPECT_EQ(hit->rcval, 11);  // the key 42 laid out by hand
    EXPECT_FALSE(f.find(1, "Z", 0, buf));

    // A buffer too small is no failure: the copy is cut, the match told.
    Bytes small(4);
    // Record value 10 has "card of Anna" with 12 bytes, and 11 leads to "second card" with 11, so
    // both are cut to 4 while length still tells of more.
    for (auto [rcval, match] : {std::pair{10, noldb3::Match::exact},
                                std::pair{11, noldb3::Match::same_key}}) {
        hit = f.find(1, "Berg, Anna", rcval, small);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->match, match);
        EXPECT_EQ(hit->copied, 4u);
        EXPECT_GT(hit->length, 4u);
    }

    // change answers false when the key is there but not under the record value given, as with 99.
    EXPECT_TRUE(f.change(1, "Berg, Anna", 10, "changed"));
    EXPECT_FALSE(f.change(1, "Berg, Anna", 99, "none"));
    f.save(1, "Holm, Ida", 13, "saved");
    EXPECT_TRUE(f.remove(1, "Holm, Ida", 13));
    EXPECT_FALSE(f.remove(1, "Holm, Ida", 13));
    const int32_t record = f.next_record();
    EXPECT_EQ(f.next_record(), record + 1);

    // Keys that do not suit their key number, and bad key numbers.
    struct Bad {
        int16_t keynum;
        noldb3::Key key;
        noldb3::errc want;
    };
    const std::string too_long(242, 'x');
    // In order: text for a number key, a number for a text key, a number above 32767 for a 16-bit
    // key, a zero byte in text that is not counted, a key over the length limit, and key numbers
    // below and above the range.
    const Bad bad[] = {{2, "1980", noldb3::errc::bad_argument},
                       {1, 5, noldb3::errc::bad_argument},
                       {3, 40000, noldb3::errc::bad_argument},
                       {1, std::string_view("a\0b", 3), noldb3::errc::bad_argument},
                       {1, too_long, noldb3::errc::key_too_long},
                       {0, "x", noldb3::errc::bad_argument},
                       {31, "x", noldb3::errc::bad_argument}};
    for (const Bad& b : bad) {
        std::error_code ec;
        EXPECT_FALSE(f.add(b.keynum, b.key, 1, {}, ec));
        EXPECT_EQ(ec, b.want) << b.keynum << " " << ec.message();
        EXPECT_THROW(f.find(b.keynum, b.key, 0, buf), noldb3::Error);
    }
    f.close();

    auto ro = noldb3::IndexFile::open(file(), noldb3::Mode::shared, noldb3::Access::read_only,
                                      kKeys);
    try {
        // False from add would mean that the entry is already there, so a write refused by the
        // handle has to come as an exception.
        ro.add(1, "Lind, Olga", 20, "x");
        ADD_FAILURE() << "no exception";
    } catch (const noldb3::Error& e) {
        EXPECT_EQ(e.code(), noldb3::errc::read_only);
        EXPECT_NE(std::string(e.what()).find(KRSTATUSTEXT(KR_READONLY)), std::string::npos);
    }
}

// ---- iteration -------------------------------------------------------------

using Walked = std::vector<std::tuple<Bytes, int32_t, Bytes, size_t>>;

// The key number walked with the C calls, as a C program would.
Walked c_walk(IDXFILE* h, int16_t keynum, bool reverse, size_t size) {
    Walked out;
    Bytes buf(size);
    const auto n = static_cast<int16_t>(size);
    int16_t rc = reverse ? CLAST(h, keynum, buf.data(), n) : CFIRST(h, keynum, buf.data(), n);
    // A cut copy has still found its entry, so KR_TRUNCATED goes on with the walk. An empty key
    // number gives KR_NOTFOUND at once and skips the loop.
    while (rc == 0 || rc == KR_TRUNCATED) {
        const auto* key = reinterpret_cast<const std::byte*>(h->curkeybuf);
        // Everything is copied before the next call, which moves the handle on and refills its key
        // buffer and buf.
        out.emplace_back(Bytes(key, key + KRKEYLEN(h, keynum, h->curkeybuf)), h->reqrcval,
                         Bytes(buf.begin(), buf.begin() + h->reqdatalen),
                         static_cast<size_t>(h->retdatalen));
        rc = reverse ? CPREV(h, keynum, buf.data(), n) : CNEXT(h, keynum, buf.data(), n);
    }
    EXPECT_EQ(rc, KR_NOTFOUND);
    return out;
}

Walked cpp_walk(noldb3::EntryRange range) {
    Walked out;
    for (const noldb3::Entry& e : range)
        out.emplace_back(Bytes(e.key.begin(), e.key.end()), e.rcval,
                         Bytes(e.data.begin(), e.data.end()), e.length);
    return out;
}

TEST_F(CppApi, IterationWalksAsTheCursorCallsDoBothWays) {
    auto f = noldb3::IndexFile::create(file(), kKeys);
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        // 401 is prime and 7919 leaves 300 on division by it, so the numbers run 0, 300, 199, 98
        // and so on without repeating: 400 different names in scattered order.
        const std::string name = "name " + std::to_string(i * 7919 % 401);
        // Long data every so often: items of many pieces come back joined.
        const std::string data(i % 9 == 0 ? 3000 + i : i % 50, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(f.add(1, name, i % 3, data));
        ASSERT_TRUE(f.add(2, 1900 + i % 40, i));  // duplicate keys
    }
    ASSERT_TRUE(f.add(3, 5, 1));  // key number 4 stays empty

    for (int16_t keynum : {1, 2, 3, 4}) {
        for (bool reverse : {false, true}) {
            for (size_t size : {noldb3::kMaxData, size_t{10}}) {
                SCOPED_TRACE(testing::Message() << keynum << (reverse ? " reverse " : " ") << size);
                // Each walk runs to its end and is stored before the other starts, so neither can
                // disturb the other's place in the file they share.
                const Walked want = c_walk(f.handle(), keynum, reverse, size);
                const Walked got = cpp_walk(reverse ? f.entries_reverse(keynum, size)
                                                    : f.entries(keynum, size));
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want);
            }
        }
    }
    // Two walks that both stopped early would still agree, so the count itself is checked once.
    EXPECT_EQ(c_walk(f.handle(), 1, false, noldb3::kMaxData).size(), 400u);

    // The accessors read keys by their type.
    std::vector<int32_t> years;
    for (const auto& e : f.entries_reverse(2, 0)) years.push_back(e.key_number());
    ASSERT_EQ(years.size(), 400u);
    EXPECT_EQ(years.front(), 1939);
    EXPECT_EQ(years.back(), 1900);
    // The range needs a name here: as a temporary it would be gone before first is used.
    auto names_range = f.entries(1);
    auto first = names_range.begin();
    EXPECT_EQ(first->key_text(KT_ISTRING), "name 0");
}

TEST_F(CppApi, AFailingStepThrowsOrStopsWithItsStatus) {
    auto f = noldb3::IndexFile::create(file(), kKeys);
    ASSERT_TRUE(f.add(1, "a", 1));
    std::error_code ec;
    int seen = 0;
    // With an error code, a range that cannot start is simply empty, so the caller has to look at
    // ec after the loop to tell a failure from no entries.
    for (const auto& e : f.entries(31, ec)) {  // no such key number
        (void)e;
        ++seen;
    }
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(ec, noldb3::errc::bad_argument);
    EXPECT_THROW(
        for (const auto& e : f.entries(31)) (void)e, noldb3::Error);
    // An empty key number is no failure.
    for (const auto& e : f.entries(4, ec)) (void)e;
    // ec still held bad_argument from the first loop, so this also requires the walk to clear it.
    EXPECT_FALSE(ec);
}

}  // namespace
