// Eight programs on one shared file at once, each changing keys of its own
// and reading everybody's, with small caches of different sizes. The file
// must end up holding exactly what each program says it left, and sound.
#include <noldb3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "btree/structure_check.h"
#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "test_support.h"

namespace {

using nol::test::Child;

constexpr int kProcs = 8;
constexpr int16_t kKey = 1;

// Data is made again from what a program reports: its length and a seed.
std::string make_data(uint32_t seed, size_t len) {
    std::string d(len, '\0');
    for (auto& c : d) c = static_cast<char>('!' + (seed = seed * 1103515245u + 12345u) % 90);
    return d;
}

struct Value {
    uint32_t seed;
    size_t len;
};

// One program's work. Returns an empty string, or what went wrong.
std::string run_program(const std::string& file, int me, int ops, const std::string& out) {
    std::mt19937 rng(static_cast<uint32_t>(1000 + me));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int16_t buffers[] = {0, 2, 5, 10, 25};
    if (KRBUFNUM(buffers[pick(0, 4)]) != 0) return "KRBUFNUM";
    IDXFILE h{};
    const KEYDESC list[] = {{kKey, KT_STRING, nullptr}, {0, 0, nullptr}};
    if (int rc = BOPEN(&h, file.c_str(), 'S', 2, list); rc != 0) return "BOPEN " + std::to_string(rc);

    std::map<std::string, Value> mine;
    std::vector<char> buf(4096);
    auto key_of = [&](int n) {
        char k[32];
        std::snprintf(k, sizeof k, "p%d-%04d", me, n);
        return std::string(k);
    };
    auto fail = [&](const std::string& what, int rc) {
        return what + " -> " + std::to_string(rc) + " (" + KRSTATUSTEXT(static_cast<int16_t>(rc)) + ")";
    };
    for (int i = 0; i < ops; ++i) {
        std::string key = key_of(pick(0, 199));
        auto it = mine.find(key);
        bool have = it != mine.end();
        Value v{static_cast<uint32_t>(rng()), static_cast<size_t>(pick(0, 9) == 0 ? pick(300, 1500) : pick(0, 60))};
        std::string data = make_data(v.seed, v.len);
        int op = pick(0, 9);
        int rc = 0, want = 0;
        switch (op) {
        case 0:
        case 1:
        case 2:
            rc = CUNQADD(&h, kKey, key.c_str(), me, data.data(), static_cast<int16_t>(data.size()));
            want = have ? -1 : 0;
            if (rc == 0) mine[key] = v;
            break;
        case 3:
            rc = CCHANGE(&h, kKey, key.c_str(), me, data.data(), static_cast<int16_t>(data.size()));
            want = have ? 0 : -1;
            if (rc == 0) mine[key] = v;
            break;
        case 4:
            rc = CSAVE(&h, kKey, key.c_str(), me, data.data(), static_cast<int16_t>(data.size()));
            if (rc == 0) mine[key] = v;
            break;
        case 5:
        case 6:
            rc = CDELETE(&h, kKey, key.c_str(), me);
            want = have ? 0 : -1;
            if (rc == 0) mine.erase(key);
            break;
        case 7: {  // find one of mine and read its data
            rc = CFIND(&h, kKey, key.c_str(), me, buf.data(), static_cast<int16_t>(buf.size()));
            if (have) {
                if (rc != 0) return fail("CFIND own " + key, rc);
                std::string want_data = make_data(it->second.seed, it->second.len);
                if (h.retdatalen != static_cast<int16_t>(want_data.size()) ||
                    std::memcmp(buf.data(), want_data.data(), want_data.size()) != 0)
                    return "CFIND own " + key + ": wrong data";
            } else if (rc == 0) {
                return "CFIND found deleted " + key;
            } else if (rc < -1) {
                return fail("CFIND of a missing " + key, rc);
            }
            continue;
        }
        default: {  // walk a little over everybody's keys: strictly ascending
            std::string from = "p" + std::to_string(pick(0, kProcs - 1)) + "-" + std::to_string(pick(0, 9));
            rc = CFIND(&h, kKey, from.c_str(), 0, buf.data(), 0);
            std::string last;
            for (int s = 0; s < 20 && rc >= 0; ++s) {
                std::string cur(static_cast<const char*>(h.reqkey));
                if (!last.empty() && !(last < cur)) return "walk out of order at " + cur;
                last = cur;
                rc = CNEXT(&h, kKey, buf.data(), static_cast<int16_t>(buf.size()));
            }
            if (rc < -1) return fail("walk", rc);
            continue;
        }
        }
        if (op != 4 && rc != want) return fail("op " + std::to_string(op) + " on " + key, rc);
        if (op == 4 && rc != 0) return fail("CSAVE " + key, rc);
    }
    FILE* f = std::fopen(out.c_str(), "w");
    if (!f) return "cannot write " + out;
    for (const auto& [k, v] : mine) std::fprintf(f, "%s %u %zu\n", k.c_str(), v.seed, v.len);
    std::fclose(f);
    if (int rc = MCLOSE(&h); rc != 0) return fail("MCLOSE", rc);
    return "";
}

int ops_from(const char* variable, int fallback) {
    const char* v = std::getenv(variable);
    return v ? std::atoi(v) : fallback;
}

// Runs the programs at once, program p on the file named file_of(p) (one
// file, perhaps seen through different mounts), and checks the file through
// file_of(0). `scratch` names where the programs report what they left;
// `prepare` runs in each program before it starts.
void run_stress(const std::function<std::string(int)>& file_of,
                const std::function<std::string(const std::string&)>& scratch, int ops,
                const std::function<void(int)>& prepare) {
    const std::string file = file_of(0);
    const KEYDESC list[] = {{kKey, KT_STRING, nullptr}, {0, 0, nullptr}};
    {
        IDXFILE h{};
        ASSERT_EQ(BCREATE(&h, file.c_str(), 'E', 1, list), 0);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcs; ++p) {
        const std::string mine = file_of(p);
        const std::string out = scratch("left." + std::to_string(p));
        const std::string err = scratch("error." + std::to_string(p));
        children.push_back(std::make_unique<Child>([=](Child& me) {
            prepare(p);
            me.hear();  // start together
            std::string what = run_program(mine, p, ops, out);
            if (!what.empty()) {
                if (FILE* f = std::fopen(err.c_str(), "w")) {
                    std::fputs(what.c_str(), f);
                    std::fclose(f);
                }
                ::_exit(1);
            }
            ::_exit(0);
        }));
    }
    for (auto& c : children) c->say(1);
    for (int p = 0; p < kProcs; ++p) {
        int rc = children[static_cast<size_t>(p)]->finish();
        if (rc != 0) {
            std::string msg = "program " + std::to_string(p) + " ended with " + std::to_string(rc);
            if (FILE* f = std::fopen(scratch("error." + std::to_string(p)).c_str(), "r")) {
                char line[512] = {};
                if (std::fgets(line, sizeof line, f)) msg += ": " + std::string(line);
                std::fclose(f);
            }
            ADD_FAILURE() << msg;
        }
    }
    ASSERT_FALSE(::testing::Test::HasFailure());

    std::map<std::string, std::string> expected;
    for (int p = 0; p < kProcs; ++p) {
        FILE* f = std::fopen(scratch("left." + std::to_string(p)).c_str(), "r");
        ASSERT_NE(f, nullptr);
        char key[64];
        unsigned seed;
        size_t len;
        while (std::fscanf(f, "%63s %u %zu", key, &seed, &len) == 3) expected[key] = make_data(seed, len);
        std::fclose(f);
    }

    IDXFILE h{};
    ASSERT_EQ(BOPEN(&h, file.c_str(), 'E', 1, list), 0);
    nol::TreeReport report = nol::check_structure(&h);
    EXPECT_TRUE(report.sound()) << nol::describe(report);
    std::vector<char> buf(4096);
    auto it = expected.begin();
    int16_t rc = CFIRST(&h, kKey, buf.data(), static_cast<int16_t>(buf.size()));
    for (; rc == 0; rc = CNEXT(&h, kKey, buf.data(), static_cast<int16_t>(buf.size())), ++it) {
        std::string key(static_cast<const char*>(h.reqkey));
        ASSERT_NE(it, expected.end()) << "the file holds " << key << " beyond what was left";
        ASSERT_EQ(key, it->first);
        ASSERT_EQ(h.retdatalen, static_cast<int16_t>(it->second.size())) << key;
        ASSERT_EQ(std::string(buf.data(), it->second.size()), it->second) << key;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(it, expected.end()) << "the file lacks " << (it == expected.end() ? "" : it->first);
    EXPECT_EQ(MCLOSE(&h), 0);
}

class Stress : public nol::test::TempDir {};

// NOLDB3_STRESS_OPS sets the operations per program (default 1500).
TEST_F(Stress, EightProgramsLeaveExactlyTheUnionOfTheirKeys) {
    run_stress([&](int) { return path("stress.idx"); }, [&](const std::string& n) { return path(n); },
               ops_from("NOLDB3_STRESS_OPS", 1500), [](int) {});
}

class NetStress : public nol::test::NetDir {};

// Four programs on each of two mounts of a network volume, as on two
// machines. Those on the second commit the grown file as older systems do
// on a network drive: closing and opening it again. NOLDB3_NETFS_STRESS_OPS
// sets the operations per program (default 150).
TEST_F(NetStress, FourProgramsOnEachMountLeaveExactlyTheUnionOfTheirKeys) {
    run_stress([&](int p) { return path(p < kProcs / 2 ? 0 : 1, "stress.idx"); },
               [&](const std::string& n) { return path(0, n); }, ops_from("NOLDB3_NETFS_STRESS_OPS", 150),
               [](int p) {
                   if (p < kProcs / 2) return;
                   nol::os::seam::set_version({3, 10});
                   nol::forget_system_version();
               });
}

}  // namespace
