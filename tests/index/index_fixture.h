// A scratch index file with string keys under key numbers 1 and 3 and long
// keys under 2, opened in either mode, and small helpers for the tests of
// the key and cursor calls.
#pragma once

#include <noldb3.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/structure_check.h"
#include "multiuser/lockbytes.h"
#include "test_support.h"

namespace index_test {

using Bytes = std::vector<uint8_t>;

inline constexpr int16_t kStr = 1;    // string keys
inline constexpr int16_t kLong = 2;   // long keys
inline constexpr int16_t kStr2 = 3;   // string keys too

inline const KEYDESC kKeys[] = {{kStr, KT_STRING, nullptr},
                                {kLong, KT_LONG, nullptr},
                                {kStr2, KT_STRING, nullptr},
                                {0, 0, nullptr}};

// Data that tells items apart: `n` bytes derived from a seed.
inline Bytes data_of(int seed, int n) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 31 + i * 7);
    return b;
}

inline std::string key_of(const IDXFILE& h) {
    return std::string(reinterpret_cast<const char*>(h.curkeybuf));
}

class IndexFile : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("calls.idx");
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', 1, kKeys), 0);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    // Opens another handle on the file (or reopens h_).
    int16_t open(IDXFILE* h, char mode, int16_t access = 2) {
        return BOPEN(h, file_.c_str(), mode, access, kKeys);
    }
    void reopen(char mode, int16_t access = 2) {
        if (CHECKPSP(&h_) == 'O') {
            ASSERT_EQ(MCLOSE(&h_), 0);
        }
        ASSERT_EQ(open(&h_, mode, access), 0);
    }

    int16_t add(IDXFILE* h, int16_t k, const std::string& key, int32_t rc, const Bytes& d) {
        return CDUPADD(h, k, key.c_str(), rc, d.data(), static_cast<int16_t>(d.size()));
    }
    int16_t add(const std::string& key, int32_t rc, const Bytes& d) {
        return add(&h_, kStr, key, rc, d);
    }

    // The data the handle's last call delivered into buf_.
    Bytes got(const IDXFILE& h) const {
        return Bytes(buf_, buf_ + (h.reqdatalen > 0 ? h.reqdatalen : 0));
    }

    int64_t entries(IDXFILE* h, int keynum) {
        nol::TreeReport r = nol::check_structure(h);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
        return r.entries_per_keynum[static_cast<size_t>(keynum)];
    }
    int64_t item_count(IDXFILE* h) {
        nol::TreeReport r = nol::check_structure(h);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
        return r.items;
    }

    std::string file_;
    IDXFILE h_{};
    uint8_t buf_[2048] = {};
};

}  // namespace index_test
