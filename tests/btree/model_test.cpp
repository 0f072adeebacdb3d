// The engine against an in-memory model: long random sequences of adds,
// changes, saves, deletes, finds and walks over several key types, in both
// byte orders, both deletion modes and three cache sizes. After every
// sequence the reopened file must hold exactly the model's items in the
// model's order, and the structure checker must find nothing.
//
// NOLDB3_SEED replays one seed; NOLDB3_MODEL_OPS sets the sequence length.
#include <noldb3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "btree/keys.h"
#include "btree/structure_check.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Key numbers of the test file and their types.
constexpr int kString = 1, kFolded = 2, kCounted = 3, kShort = 4, kLong = 5, kSegmented = 6;
constexpr int kKeynums[] = {kString, kFolded, kCounted, kShort, kLong, kSegmented};

const SEGDESC kSegs[] = {{KT_STRING, 1, 8, 1, {}}, {KT_SHORT, 0, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
const KEYDESC kKeyList[] = {{kString, KT_STRING, nullptr}, {kFolded, KT_ISTRING, nullptr},
                            {kCounted, KT_COUNTED, nullptr}, {kShort, KT_SHORT, nullptr},
                            {kLong, KT_LONG, nullptr},       {kSegmented, KT_SEGMENTED, kSegs},
                            {0, 0, nullptr}};

struct MKey {
    int keynum;
    Bytes key;
    int32_t rcval;
};

// The entry order, with the library's own key comparison (tested apart).
struct Order {
    IDXFILE* h;
    int keys(const MKey& a, const MKey& b) const {
        if (a.keynum != b.keynum) return a.keynum < b.keynum ? -1 : 1;
        return nol::key_cmp(h, a.keynum, nol::key_type(h, a.keynum), a.key.data(), b.key.data());
    }
    bool operator()(const MKey& a, const MKey& b) const {
        int c = keys(a, b);
        if (c != 0) return c < 0;
        return a.rcval < b.rcval;
    }
};

using Model = std::map<MKey, Bytes, Order>;

int64_t env_number(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoll(v, nullptr, 10) : fallback;
}

class Sequence {
public:
    Sequence(IDXFILE* h, uint64_t seed) : h_(h), rng_(seed), model_(Order{h}) {}

    Bytes random_key(int keynum) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); };
        Bytes k;
        switch (keynum) {
        case kString: {
            // Mostly short keys from a small alphabet (so they collide), now
            // and then a long one that leaves little room for data.
            int len = pick(0, 9) == 0 ? pick(100, 242 - 1) : pick(0, 6);
            for (int i = 0; i < len; ++i) k.push_back(static_cast<uint8_t>(pick(0, 9) == 0 ? pick(128, 255) : 'a' + pick(0, 3)));
            k.push_back(0);
            break;
        }
        case kFolded: {
            int len = pick(1, 4);
            for (int i = 0; i < len; ++i) k.push_back(static_cast<uint8_t>((pick(0, 1) ? 'a' : 'A') + pick(0, 2)));
            k.push_back(0);
            break;
        }
        case kCounted: {
            int len = pick(0, 5);
            k.push_back(static_cast<uint8_t>(len));
            for (int i = 0; i < len; ++i) k.push_back(static_cast<uint8_t>(pick(0, 2)));
            break;
        }
        case kShort: {
            int16_t v = static_cast<int16_t>(pick(0, 20) == 0 ? pick(-32768, 32767) : pick(-30, 30));
            k.resize(2);
            std::memcpy(k.data(), &v, 2);
            break;
        }
        case kLong: {
            int32_t v = pick(0, 20) == 0 ? std::uniform_int_distribution<int32_t>()(rng_) : pick(-40, 40);
            k.resize(4);
            std::memcpy(k.data(), &v, 4);
            break;
        }
        default: {  // segmented: a descending string and a short
            int len = pick(0, 3);
            k.push_back(0);
            for (int i = 0; i < len; ++i) k.push_back(static_cast<uint8_t>('p' + pick(0, 2)));
            k.push_back(0);
            int16_t v = static_cast<int16_t>(pick(-3, 3));
            k.resize(k.size() + 2);
            std::memcpy(k.data() + k.size() - 2, &v, 2);
            k[0] = static_cast<uint8_t>(k.size() - 1);
            break;
        }
        }
        return k;
    }

    int piece_room(const MKey& k) const { return 244 - nol::key_len(h_, k.keynum, k.key.data()); }
    int pieces(const MKey& k, size_t len) const {
        int p = piece_room(k);
        return len == 0 ? 1 : static_cast<int>((len + static_cast<size_t>(p) - 1) / static_cast<size_t>(p));
    }

    Bytes random_data(const MKey& k) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); };
        int max = 128 * piece_room(k);
        int r = pick(0, 99);
        int len = r < 40 ? pick(0, 20) : r < 70 ? pick(21, 300) : r < 95 ? pick(std::min(300, max), std::min(3000, max)) : pick(0, 9) == 0 ? max : pick(0, max);
        Bytes d(static_cast<size_t>(std::min(len, max)));
        uint8_t x = static_cast<uint8_t>(pick(0, 255));
        for (auto& b : d) b = x = static_cast<uint8_t>(x * 31 + 7);
        return d;
    }

    MKey random_target() {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); };
        // Half the time an existing item, so that changes and deletes hit.
        if (!model_.empty() && pick(0, 1) == 0) {
            auto it = model_.begin();
            std::advance(it, pick(0, static_cast<int>(model_.size()) - 1));
            return it->first;
        }
        int keynum = kKeynums[pick(0, 5)];
        return MKey{keynum, random_key(keynum), pick(0, 4)};
    }

    int16_t add(const MKey& k, const Bytes& d, int16_t mode) {
        return __CADD(h_, static_cast<int16_t>(k.keynum), k.key.data(), k.rcval, d.data(),
                      static_cast<int16_t>(d.size()), mode);
    }

    void step(int op) {
        MKey k = random_target();
        bool exists = model_.count(k) != 0;
        switch (op) {
        case 0: {  // add of an item that is not there yet
            if (exists) return;
            Bytes d = random_data(k);
            ASSERT_EQ(add(k, d, KR_ADD_UNIQUE), 0) << what("add", k);
            model_[k] = d;
            break;
        }
        case 1: {  // duplicate add
            Bytes d = random_data(k);
            ASSERT_EQ(add(k, d, KR_ADD_DUP), exists ? -1 : 0) << what("duplicate add", k);
            if (!exists) model_[k] = d;
            break;
        }
        case 2: {  // change
            Bytes d = random_data(k);
            ASSERT_EQ(add(k, d, KR_ADD_CHANGE), exists ? 0 : -1) << what("change", k);
            if (exists) model_[k] = d;
            break;
        }
        case 3: {  // save
            Bytes d = random_data(k);
            ASSERT_EQ(add(k, d, KR_ADD_SAVE), 0) << what("save", k);
            model_[k] = d;
            break;
        }
        case 4: {  // delete by value
            set_request(k);
            ASSERT_EQ(__CDLT(h_), exists ? 0 : -1) << what("delete", k);
            model_.erase(k);
            break;
        }
        case 5: {  // delete at the cursor
            if (!exists) return;
            ASSERT_EQ(find(k), 0) << what("find before delete at cursor", k);
            ASSERT_EQ(STRTWRIT(h_), 0);
            int16_t rc = DELCUR(h_);
            ASSERT_EQ(ENDWRIT(h_), 0);
            ASSERT_EQ(rc, 0) << what("delete at cursor", k);
            model_.erase(k);
            break;
        }
        default:  // find, then walk a little either way
            check_find(k);
            break;
        }
    }

    void set_request(const MKey& k) {
        h_->reqkeynum = static_cast<int16_t>(k.keynum);
        h_->reqkey = const_cast<uint8_t*>(k.key.data());
        h_->reqrcval = k.rcval;
        h_->reqdbyte = 0;
    }

    int16_t find(const MKey& k) {
        set_request(k);
        h_->srchmode = 0;
        return FINDKEY(h_);
    }

    // Where a search for piece 0 of k lands in the model, and its status.
    int expected_find(const MKey& k, Model::const_iterator* at) const {
        auto it = model_.lower_bound(k);
        *at = it;
        if (it == model_.end()) return -1;
        int c = model_.key_comp().keys(it->first, k);
        if (c == 0) return it->first.rcval == k.rcval ? 0 : 1;
        return 2;
    }

    // The entry the handle now makes current must be piece `piece` of `it`.
    // `cursor` is the key number whose position moves; a walk may run on
    // into the entries of higher key numbers.
    void expect_current(Model::const_iterator it, int piece, const char* step, int cursor = 0) {
        const MKey& k = it->first;
        int n = pieces(k, it->second.size());
        EXPECT_EQ(FGETINDX(h_, static_cast<int16_t>(cursor ? cursor : k.keynum)), k.keynum) << step;
        ASSERT_EQ(h_->reqrcval, k.rcval) << step << " " << what("", k);
        ASSERT_EQ(h_->reqdbyte, piece | (piece == n - 1 ? 128 : 0)) << step << " " << what("", k);
        ASSERT_EQ(nol::key_cmp(h_, k.keynum, nol::key_type(h_, k.keynum), h_->curkeybuf, k.key.data()), 0)
            << step << " " << what("", k);
    }

    void check_find(const MKey& k) {
        Model::const_iterator at;
        int want = expected_find(k, &at);
        ASSERT_EQ(find(k), want) << what("find", k);
        if (want < 0) return;
        expect_current(at, 0, "find", k.keynum);
        if (::testing::Test::HasFatalFailure()) return;
        // Data lengths are measured with the key type of the searched key
        // number, so the item's data is read only when the search stayed
        // in it.
        if (at->first.keynum == k.keynum) check_data(at);
        if (::testing::Test::HasFatalFailure()) return;
        // Walk forward over a few entries, piece by piece.
        auto it = at;
        int piece = 0;
        bool forward = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
        for (int s = 0; s < 12; ++s) {
            if (forward) {
                if (++piece == pieces(it->first, it->second.size())) {
                    ++it;
                    piece = 0;
                }
                int16_t rc = NEXTKEY(h_);
                if (it == model_.end()) {
                    ASSERT_EQ(rc, -1) << "step forward past the end";
                    return;
                }
                ASSERT_EQ(rc, 0) << "step forward";
            } else {
                if (piece-- == 0) {
                    if (it == model_.begin()) {
                        ASSERT_EQ(PREVKEY(h_), -1) << "step back before the start";
                        return;
                    }
                    --it;
                    piece = pieces(it->first, it->second.size()) - 1;
                }
                ASSERT_EQ(PREVKEY(h_), 0) << "step back";
            }
            expect_current(it, piece, forward ? "after NEXTKEY" : "after PREVKEY", k.keynum);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    void check_data(Model::const_iterator it) {
        Bytes buf(it->second.size() + 1, 0xEE);
        ASSERT_EQ(KRGETDATA(h_, buf.data(), static_cast<int16_t>(buf.size())), 0) << what("read data", it->first);
        if (!it->second.empty()) {
            ASSERT_EQ(h_->retdatalen, static_cast<int16_t>(it->second.size())) << what("data length", it->first);
        }
        ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), buf.begin())) << what("data", it->first);
    }

    // Every item of the model, in order, and nothing else.
    void check_all() {
        auto it = model_.cbegin();
        for (int keynum : kKeynums) {
            h_->reqkeynum = static_cast<int16_t>(keynum);
            h_->srchmode = -1;  // the first entry of the key number
            h_->reqkey = nullptr;
            h_->reqrcval = 0;
            h_->reqdbyte = 0;
            int16_t rc = FINDKEY(h_);
            h_->srchmode = 0;
            for (;;) {
                bool mine = rc >= 0 && FGETINDX(h_, static_cast<int16_t>(keynum)) == keynum;
                bool expected = it != model_.cend() && it->first.keynum == keynum;
                ASSERT_EQ(mine, expected) << "key number " << keynum << ": file and model end apart";
                if (!mine) break;
                expect_current(it, 0, "walk");
                if (::testing::Test::HasFatalFailure()) return;
                check_data(it);
                if (::testing::Test::HasFatalFailure()) return;
                int n = pieces(it->first, it->second.size());
                for (int p = 1; p < n; ++p) {
                    ASSERT_EQ(NEXTKEY(h_), 0);
                    expect_current(it, p, "walk pieces");
                    if (::testing::Test::HasFatalFailure()) return;
                }
                rc = NEXTKEY(h_);
                h_->reqkeynum = static_cast<int16_t>(keynum);
                ++it;
            }
        }
        EXPECT_EQ(it, model_.cend());
    }

    std::string what(const char* op, const MKey& k) const {
        std::string s = std::string(op) + " key number " + std::to_string(k.keynum) + " rcval " +
                        std::to_string(k.rcval) + " key";
        for (uint8_t b : k.key) s += " " + std::to_string(b);
        return s;
    }

    Model& model() { return model_; }
    std::mt19937_64& rng() { return rng_; }

private:
    IDXFILE* h_;
    std::mt19937_64 rng_;
    Model model_;
};

struct Config {
    int16_t byteorder;
    int16_t dbmode;
    int16_t buffers;
};

class ModelTest : public nol::test::TempDir, public ::testing::WithParamInterface<Config> {
protected:
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        KRBUFNUM(10);
        nol::test::TempDir::TearDown();
    }
    void reopen() {
        ASSERT_EQ(MCLOSE(&h_), 0);
        ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, kKeyList), 0);
        h_.dbmode = GetParam().dbmode;
    }
    void expect_sound() {
        nol::TreeReport report = nol::check_structure(&h_);
        EXPECT_TRUE(report.sound()) << nol::describe(report);
    }

    IDXFILE h_{};
    std::string file_;
};

TEST_P(ModelTest, RandomSequencesMatchTheModel) {
    const Config c = GetParam();
    const uint64_t seed = static_cast<uint64_t>(
        env_number("NOLDB3_SEED", 20261220 + c.byteorder * 100 + c.dbmode * 10 + c.buffers));
    const int64_t ops = env_number("NOLDB3_MODEL_OPS", 1500);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with NOLDB3_SEED)");
    file_ = path("model.idx");
    ASSERT_EQ(KRBUFNUM(c.buffers), 0);
    ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', c.byteorder, kKeyList), 0);
    h_.dbmode = c.dbmode;
    Sequence seq(&h_, seed);
    // Phases that lean to growing, to shrinking, then mixed, so that
    // splits, empty leaves and freed nodes all happen.
    const int grow[] = {0, 0, 0, 1, 1, 3, 6, 2};
    const int shrink[] = {4, 4, 5, 5, 2, 6, 0, 3};
    const int mixed[] = {0, 1, 2, 3, 4, 5, 6, 6};
    int max_levels = 0;
    for (int64_t i = 0; i < ops; ++i) {
        const int* ops_of = i < ops / 2 ? grow : i < ops * 3 / 4 ? shrink : mixed;
        seq.step(ops_of[std::uniform_int_distribution<int>(0, 7)(seq.rng())]);
        max_levels = std::max<int>(max_levels, h_.levels);
        ASSERT_FALSE(HasFatalFailure()) << "operation " << i;
        if (i % 500 == 499) {
            expect_sound();
            ASSERT_FALSE(HasFailure()) << "after operation " << i;
        }
    }
    // The sequence must have grown a tree deep enough for cascades of
    // splits and of empty-node removals.
    EXPECT_GE(max_levels, ops >= 1500 ? 3 : 1);
    reopen();
    seq.check_all();
    expect_sound();
    // Empty the file completely: a tree that shrinks to nothing is sound.
    while (!seq.model().empty()) {
        auto k = seq.model().begin()->first;
        seq.set_request(k);
        ASSERT_EQ(__CDLT(&h_), 0);
        seq.model().erase(k);
    }
    reopen();
    seq.check_all();
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ModelTest,
    ::testing::Values(Config{1, 0, 0}, Config{1, 0, 10}, Config{1, 0, 1000}, Config{1, 1, 0},
                      Config{1, 1, 10}, Config{1, 1, 1000}, Config{2, 0, 0}, Config{2, 0, 10},
                      Config{2, 0, 1000}, Config{2, 1, 0}, Config{2, 1, 10}, Config{2, 1, 1000}),
    [](const ::testing::TestParamInfo<Config>& info) {
        const Config& c = info.param;
        return std::string(c.byteorder == 1 ? "LowFirst" : "HighFirst") + "_dbmode" +
               std::to_string(c.dbmode) + "_buffers" + std::to_string(c.buffers);
    });

}  // namespace
