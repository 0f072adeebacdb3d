/*
 * Loads a new index file in shuffled order, closes it, opens it again shared and times reads on
 * that one handle. Every step goes through timed, which puts the brackets around it, and a step
 * that fails or reads wrong data ends the run. Figures collect in one JSON object, and an error is
 * added beside those already there. The load must be closed before the shared open, and a first
 * untimed walk must come before the measured ones.
 */
#include "bench/batched.h"

#include <noldb3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/workload.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBatch = 100;
constexpr uint32_t kBracketCalls = 2000;

void must(int16_t rc, const char* what) {
    if (rc != 0) fail(std::string(what) + " gave " + std::to_string(rc));
}

// Runs `calls` steps, a read bracket around every `batch` of them (none
// when batch is 1); ns a step.
template <class Step>
double timed(IDXFILE* h, uint32_t calls, uint32_t batch, Step&& step) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < calls; i += batch) {
        // The last bracket may be short: 250 calls in batches of 100 run as 100, 100 and 50.
        const uint32_t end = std::min(calls, i + batch);
        if (batch > 1) must(STRTREAD(h), "STRTREAD");
        for (uint32_t j = i; j < end; ++j) step(j);
        if (batch > 1) must(ENDREAD(h), "ENDREAD");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

nlohmann::json run_batched_reads(uint32_t keys, uint64_t seed, const std::string& write_dir,
                                 const std::string& read_dir, bool keep) {
    nlohmann::json r = {{"keys", keys}, {"batch", kBatch}};
    const std::string leaf = "reads";
    const std::filesystem::path d = std::filesystem::path(write_dir) / leaf;
    IDXFILE h{};
    try {
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        must(KRBUFNUML(noldb3_buffers_for(keys)), "KRBUFNUML");
        const std::string made = (d / "reads.idx").string();
        const std::string path = (std::filesystem::path(read_dir) / leaf / "reads.idx").string();

        Rng rng(seed ^ 0x5245414453ull);
        const std::vector<uint32_t> order = permutation(keys, rng);
        const Shape shape;  // the default keys and data
        const KeySet sorted_keys(shape, keys);
        const auto len = static_cast<int16_t>(shape.data_len);

        uint8_t data[kMaxDataLen];
        must(CCREATE(&h, made.c_str()), "CCREATE");
        must(CSETFILE(&h, 0), "CSETFILE");
        // The number x picks both key and data, so a lookup can rebuild the data it should get
        // from order[i] alone.
        for (uint32_t x : order) {
            make_data(x, len, data);
            must(CUNQADD(&h, 1, sorted_keys[x].b, 0, data, len), "CUNQADD");
        }
        must(MCLOSE(&h), "MCLOSE");

        must(BOPEN(&h, path.c_str(), 'S', 1, nullptr), "BOPEN");
        auto lookup = [&](uint32_t i) {
            must(CFIND(&h, 1, sorted_keys[order[i]].b, 0, data, len), "CFIND");
            if (!data_matches(order[i], len, data)) fail("CFIND: wrong data");
        };
        auto walk = [&](uint32_t i) {
            // Step 0 goes back to the first key, so each timed run is a full walk wherever the
            // lookups left the position.
            must(i == 0 ? CFIRST(&h, 1, data, len) : CNEXT(&h, 1, data, len), "walk");
        };
        // The cache is filled first, so the figures are those of the
        // brackets and what each call reads, not of loading the file.
        timed(&h, keys, kBatch, walk);
        for (uint32_t batch : {1u, kBatch}) {
            const std::string tag = batch == 1 ? "single" : "batch";
            r["lookup_" + tag + "_ns"] = timed(&h, keys, batch, lookup);
            r["walk_" + tag + "_ns"] = timed(&h, keys, batch, walk);
            // Too few keys already fail inside the walk; this extra step, outside the timing,
            // finds too many. It relies on the walk being the last thing run.
            if (CNEXT(&h, 1, data, len) != KR_NOTFOUND) fail("walk: more keys than added");
        }
        r["bracket_ns"] = timed(&h, kBracketCalls, 1, [&](uint32_t) { must(CGETCNT(&h), "CGETCNT"); });
        must(MCLOSE(&h), "MCLOSE");
    } catch (const std::exception& e) {
        // The return code is dropped here so that the first error is the one reported.
        if (CHECKPSP(&h) == 'O') MCLOSE(&h);
        r["error"] = e.what();
    }
    if (!keep) {
        std::error_code ec;
        // With an error code the removal does not throw, so the results still reach the caller.
        std::filesystem::remove_all(d, ec);
    }
    return r;
}

}  // namespace bench
