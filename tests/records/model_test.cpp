// The whole-record calls against an in-memory model: random adds, changes
// of keyed and non-keyed fields, deletes, finds in every mode and steps,
// with record-number reuse on and off; then the same with failures
// injected into the changing calls, after each of which every record must
// be either wholly as before or wholly as asked.
#include <noldb3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace records_test;
using nol::os::seam::Fault;
using nol::os::seam::Op;

using Model = std::map<int32_t, Rec>;  // record number -> record

// One key entry: key number, key bytes, record number.
using Entry = std::tuple<int, Bytes, int32_t>;

Bytes key_bytes(int keynum, const Rec& r) {
    Bytes k;
    auto add = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        k.insert(k.end(), b, b + n);
    };
    switch (keynum) {
    case kIdKey:
        add(&r.id, 4);
        break;
    case kNameKey:
        add(r.name, std::strlen(r.name) + 1);
        break;
    case kSegKey: {
        const size_t n = std::min<size_t>(std::strlen(r.name), 4);
        k.push_back(static_cast<uint8_t>(n + 1 + 2));
        add(r.name, n);
        k.push_back(0);
        add(&r.size, 2);
        break;
    }
    default:
        k.push_back(static_cast<uint8_t>(r.tag_len));
        add(r.tag, static_cast<size_t>(r.tag_len));
        break;
    }
    return k;
}

// The order of keys within a key number, as the file sorts them.
using SortKey = std::tuple<int32_t, std::string, int16_t, std::string>;
SortKey sort_key(int keynum, const Rec& r) {
    switch (keynum) {
    case kIdKey:
        return {r.id, "", 0, ""};
    case kNameKey:
        return {0, r.name, 0, ""};
    case kSegKey:
        return {0, std::string(r.name).substr(0, 4), r.size, ""};
    default:
        return {0, "", 0, std::string(reinterpret_cast<const char*>(r.tag), r.tag_len)};
    }
}

class RecordModel : public DataFile {
protected:
    std::mt19937 rng_;
    Model model_;
    std::set<int32_t> free_;
    int32_t counter_ = 1;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    Rec random_rec() {
        static const char* names[] = {"ann", "bob", "carla", "carlos", "dee", "eve", ""};
        Rec r = make_rec(pick(300), names[pick(7)], static_cast<int16_t>(pick(5) - 2), pick(101));
        r.tag_len = static_cast<int16_t>(pick(4));
        for (int i = 0; i < r.tag_len; ++i) r.tag[i] = static_cast<uint8_t>('a' + pick(3));
        return r;
    }
    bool id_taken(int32_t id, int32_t except = -1) const {
        for (const auto& [n, r] : model_)
            if (r.id == id && n != except) return true;
        return false;
    }

    // Every key, image and reusable number the file holds.
    std::vector<Entry> file_entries() {
        std::vector<Entry> out;
        for (int k : {kIdKey, kNameKey, kSegKey, kTagKey}) {
            const auto kn = static_cast<int16_t>(k);
            for (int16_t rc = CFIRST(&h_, kn, nullptr, 0); rc == 0; rc = CNEXT(&h_, kn, nullptr, 0)) {
                const int len = KRKEYLEN(&h_, kn, h_.curkeybuf);
                out.emplace_back(k, Bytes(h_.curkeybuf, h_.curkeybuf + len), h_.reqrcval);
            }
        }
        for (int k : {KR_FREERECKEY, KR_IMAGEKEY}) {
            const auto kn = static_cast<int16_t>(k);
            for (int16_t rc = CFIRST(&h_, kn, nullptr, 0); rc == 0; rc = CNEXT(&h_, kn, nullptr, 0))
                out.emplace_back(k, Bytes{}, h_.reqrcval);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Entry> model_entries(const Model& m, const std::set<int32_t>& free) const {
        std::vector<Entry> out;
        for (const auto& [n, r] : m) {
            for (int k : {kIdKey, kNameKey, kSegKey, kTagKey}) out.emplace_back(k, key_bytes(k, r), n);
            out.emplace_back(KR_IMAGEKEY, Bytes{}, n);
        }
        for (int32_t n : free) out.emplace_back(KR_FREERECKEY, Bytes{}, n);
        std::sort(out.begin(), out.end());
        return out;
    }
    static void same_entries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
        if (got == want) return;
        std::vector<Entry> extra, missing;
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                            std::back_inserter(extra));
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(missing));
        for (const auto& [k, key, n] : extra)
            ADD_FAILURE() << "unexpected entry: key number " << k << ", record " << n;
        for (const auto& [k, key, n] : missing)
            ADD_FAILURE() << "missing entry: key number " << k << ", record " << n;
        FAIL();
    }
    // Every record's keys exist exactly once, none points at a missing
    // record, and every stored record reads back as the model holds it.
    void check_against(const Model& m, const std::set<int32_t>& free) {
        ASSERT_NO_FATAL_FAILURE(same_entries(file_entries(), model_entries(m, free)));
        ASSERT_EQ(h_.datacount, static_cast<int32_t>(free.size()));
        ASSERT_EQ(DGETCNT(&h_), 0);
        ASSERT_EQ(h_.reqrcval, static_cast<int32_t>(m.size()));
        for (const auto& [n, r] : m) {
            h_.currec = n;
            auto [rc, got] = read();
            ASSERT_EQ(rc, 0) << n;
            Rec want = r;
            if (want.note_len == 0) {
                // Left out of the image: the variable and its length stay.
                ASSERT_EQ(got.note_len, static_cast<int16_t>(sizeof got.note));
                got.note_len = 0;
            }
            for (Rec* x : {&got, &want})
                std::fill(x->note + x->note_len, x->note + sizeof x->note, uint8_t{0});
            ASSERT_TRUE(got == want) << "record " << n;
        }
        h_.currec = -1;
    }

    int32_t take_number() {
        if (h_.recreuse == 1 && !free_.empty()) {
            const int32_t n = *free_.begin();
            free_.erase(free_.begin());
            return n;
        }
        return counter_++;
    }

    // The model's answer to a find: result and current record.
    std::pair<int16_t, int32_t> expect_find(int keynum, const Rec& probe, int mode) {
        std::vector<std::pair<SortKey, int32_t>> order;
        for (const auto& [n, r] : model_) order.emplace_back(sort_key(keynum, r), n);
        std::sort(order.begin(), order.end());
        const SortKey k = sort_key(keynum, probe);
        auto at = std::lower_bound(order.begin(), order.end(), std::make_pair(k, INT32_MIN));
        const bool exists = at != order.end() && at->first == k;
        const bool greater = at != order.end() && !exists;
        auto prev = [&]() -> std::pair<int16_t, int32_t> {
            if (at == order.begin()) return {KR_NOTFOUND, -1};
            return {0, std::prev(at)->second};
        };
        switch (mode) {
        case 1:
            return exists ? std::make_pair(int16_t{0}, at->second) : std::make_pair(int16_t{-1}, -1);
        case 2:
            if (exists) {
                auto next = std::next(at);
                return next == order.end() ? std::make_pair(int16_t{-1}, -1)
                                           : std::make_pair(int16_t{0}, next->second);
            }
            return greater ? std::make_pair(int16_t{0}, at->second) : std::make_pair(int16_t{-1}, -1);
        case 3:
            if (exists) return {0, at->second};
            return greater ? std::make_pair(int16_t{2}, at->second) : std::make_pair(int16_t{-1}, -1);
        case 4:
            return prev();
        default: {
            if (exists) return {0, at->second};
            auto p = prev();
            if (p.first == 0) p.first = 3;
            return p;
        }
        }
    }

    const void* probe_key(int keynum, Rec& probe, uint8_t* buf) {
        Fields f(&probe);
        EXPECT_EQ(DSETKEY(&h_, static_cast<int16_t>(keynum), f.for_write(), -1, buf), 0);
        return buf;
    }
    char key_type_of(int keynum) {
        return keynum == kNameKey ? 'S' : static_cast<char>(h_.keytype[keynum]);
    }

    // One random step; returns false when the file and model disagree.
    void step(int i) {
        const int op = pick(100);
        if (op < 30) {
            Rec r = random_rec();
            const int32_t n = take_number();
            const bool clash = id_taken(r.id);
            ASSERT_EQ(add(r), clash ? KR_NOTFOUND : 0) << i;
            if (clash) {
                if (h_.recreuse == 1) free_.insert(n);
            } else {
                ASSERT_EQ(h_.currec, n) << i;
                model_[n] = r;
            }
        } else if (op < 50 && !model_.empty()) {
            auto it = std::next(model_.begin(), pick(static_cast<int>(model_.size())));
            ASSERT_EQ(find_id(it->second.id), 0) << i;
            Rec r = it->second;
            if (pick(2)) r.id = pick(300);
            if (pick(2)) std::strcpy(r.name, pick(2) ? "zed" : "ann");
            r.note_len = static_cast<int16_t>(pick(101));
            for (int k = 0; k < r.note_len; ++k) r.note[k] = static_cast<uint8_t>(pick(256));
            Fields f(&r);
            const bool clash = id_taken(r.id, it->first);
            ASSERT_EQ(DUPDATE(&h_, f.for_write()), clash ? KR_NOTFOUND : 0) << i;
            if (!clash) it->second = r;
        } else if (op < 62 && !model_.empty()) {
            auto it = std::next(model_.begin(), pick(static_cast<int>(model_.size())));
            ASSERT_EQ(find_id(it->second.id), 0) << i;
            Rec r;
            Fields f(&r);
            ASSERT_EQ(DDELETE(&h_, f.for_read()), 0) << i;
            if (h_.recreuse == 1) free_.insert(it->first);
            model_.erase(it);
        } else if (op < 90) {
            const int keynum = 1 + pick(3);
            const int mode = 1 + pick(5);
            Rec probe = model_.empty() || pick(3) == 0
                            ? random_rec()
                            : std::next(model_.begin(), pick(static_cast<int>(model_.size())))->second;
            uint8_t key[242];
            const auto [want, cur] = expect_find(keynum, probe, mode);
            ASSERT_EQ(KRDFIND(&h_, static_cast<int16_t>(keynum), probe_key(keynum, probe, key),
                              key_type_of(keynum), static_cast<int16_t>(mode)),
                      want)
                << i << " key " << keynum << " mode " << mode;
            ASSERT_EQ(h_.currec, cur) << i;
            if (cur != -1) {
                auto [rc, got] = read();
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(got.id, model_[cur].id);
            }
        } else if (op < 98) {
            const int keynum = 1 + pick(4);
            std::vector<std::pair<SortKey, int32_t>> order;
            for (const auto& [n, r] : model_) order.emplace_back(sort_key(keynum, r), n);
            std::sort(order.begin(), order.end());
            const bool forward = pick(2);
            int16_t rc = DSEQ(&h_, static_cast<int16_t>(keynum), forward ? 3 : 4);
            for (size_t k = 0; k < order.size(); ++k) {
                ASSERT_EQ(rc, 0) << i;
                const auto& want = forward ? order[k] : order[order.size() - 1 - k];
                ASSERT_EQ(h_.currec, want.second) << i << " key " << keynum;
                rc = DSEQ(&h_, static_cast<int16_t>(keynum), forward ? 1 : 2);
            }
            ASSERT_EQ(rc, KR_NOTFOUND);
            ASSERT_EQ(h_.currec, -1);
        } else {
            h_.recreuse = static_cast<int16_t>(1 - h_.recreuse);
        }
    }
};

class RecordModelSeeds : public RecordModel, public ::testing::WithParamInterface<int> {};

TEST_P(RecordModelSeeds, AgreesWithTheModel) {
    rng_.seed(static_cast<unsigned>(GetParam()));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_NO_FATAL_FAILURE(step(i));
        if (i % 250 == 249) {
            ASSERT_NO_FATAL_FAILURE(check_against(model_, free_)) << i;
        }
    }
    ASSERT_NO_FATAL_FAILURE(check_against(model_, free_));
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordModelSeeds, ::testing::Values(1, 2, 3, 4));

// Faults in the middle of adds, changes and deletes. After each, the
// record is wholly as before or wholly as asked; the model follows
// whichever the file holds.
TEST_P(RecordModelSeeds, FailuresLeaveWholeRecords) {
    rng_.seed(static_cast<unsigned>(GetParam()) * 7919u);
    for (int i = 0; i < 120; ++i) ASSERT_NO_FATAL_FAILURE(step(i));
    ASSERT_NO_FATAL_FAILURE(check_against(model_, free_));
    // A failed sync ends the handle's writes until it is reopened (the
    // fault sweep covers that); these faults leave it usable.
    static const Op ops[] = {Op::Write, Op::Read, Op::Alloc};
    // The numbers kept for reuse are the file's: a failure may keep one
    // more or one less.
    auto records_only = [](std::vector<Entry> v, std::set<int32_t>* free = nullptr) {
        if (free != nullptr) free->clear();
        for (const auto& [k, key, n] : v)
            if (k == KR_FREERECKEY && free != nullptr) free->insert(n);
        std::erase_if(v, [](const Entry& e) { return std::get<0>(e) == KR_FREERECKEY; });
        return v;
    };
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        const int kind = pick(3);
        if (kind != 0 && model_.empty()) continue;
        Model after = model_;
        auto victim = model_.empty() ? model_.end()
                                     : std::next(model_.begin(), pick(static_cast<int>(model_.size())));
        if (kind != 0) {
            ASSERT_EQ(find_id(victim->second.id), 0);
        } else {
            h_.currec = -1;
        }
        Rec r = random_rec();
        r.id = 1000 + i;  // ids above the model's never clash
        h_.recreuse = 1;
        nol::os::seam::fail_nth(ops[pick(3)], 1 + pick(12), pick(4) == 0 ? Fault::Short : Fault::Fail);
        int16_t rc;
        if (kind == 0) {
            rc = add(r);
            // The record number is known once the record was stored.
            if (h_.currec != -1) after[h_.currec] = r;
        } else if (kind == 1) {
            Fields f(&r);
            rc = DUPDATE(&h_, f.for_write());
            after[victim->first] = r;
        } else {
            Rec none;
            Fields f(&none);
            rc = DDELETE(&h_, f.for_read());
            after.erase(victim->first);
        }
        nol::os::seam::reset();
        if (rc != 0) ++failed;
        // Whatever the call reported, the file holds one of the two states.
        const std::vector<Entry> now = records_only(file_entries(), &free_);
        if (now == records_only(model_entries(after, {}))) {
            model_ = after;
        } else {
            ASSERT_NE(rc, 0) << i << ": a call that succeeded left the file changed otherwise";
            ASSERT_NO_FATAL_FAILURE(same_entries(now, records_only(model_entries(model_, {}))))
                << i << " kind " << kind << " rc " << rc;
        }
        // An add or delete of a reusable number that reports a failed
        // write may still have changed the tree: the count of such numbers
        // then drifts by one, which costs a reuse at most.
        h_.datacount = static_cast<int32_t>(free_.size());
        counter_ = h_.nextrec;
        // A failure after the record was stored may leave the count behind.
        ASSERT_EQ(CSETCNT(&h_, static_cast<int32_t>(model_.size())), 0);
    }
    EXPECT_GT(failed, 20);
    ASSERT_NO_FATAL_FAILURE(check_against(model_, free_));
    expect_sound();
}

}  // namespace
