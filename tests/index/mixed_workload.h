// The mixed workload of the fault sweep and the power-loss test: adds of
// 0..2000 data bytes under 23 keys, changes and deletes of present items,
// optionally a CFLUSH every tenth call; with dbmode 1 it splits nodes and
// removes emptied ones.
#pragma once

#include <noldb3.h>

#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "index_fixture.h"

namespace index_test {

using Key = std::pair<std::string, int32_t>;
using Items = std::map<Key, Bytes>;

struct Step {
    enum What { Add, Change, Delete, Flush } what = Add;
    Key key;
    Bytes data;
    int16_t rc = 0;
};

// Call i of the workload, choosing changes and deletes among `present`;
// not run yet.
inline Step plan_step(int i, const Items& present, bool flushes) {
    Step s;
    s.key = {"k" + std::to_string(i % 23), i};
    s.data = data_of(i, (i * 397) % 2001);
    if (flushes && i % 10 == 9) {
        s.what = Step::Flush;
    } else if (i % 5 == 3 && !present.empty()) {
        s.what = Step::Change;
        s.key = std::next(present.begin(), static_cast<long>(i % present.size()))->first;
    } else if (i % 4 == 2 && !present.empty()) {
        s.what = Step::Delete;
        s.key = std::next(present.begin(), static_cast<long>((i * 7) % present.size()))->first;
    }
    return s;
}

// Runs call i of the workload on `h`. Does not update `present`: the
// caller decides what a failed call means.
inline Step run_step(IDXFILE* h, int i, const Items& present, bool flushes) {
    Step s = plan_step(i, present, flushes);
    const char* key = s.key.first.c_str();
    const auto size = static_cast<int16_t>(s.data.size());
    switch (s.what) {
        case Step::Flush: s.rc = CFLUSH(h); break;
        case Step::Change: s.rc = CCHANGE(h, kStr, key, s.key.second, s.data.data(), size); break;
        case Step::Delete: s.rc = CDELETE(h, kStr, key, s.key.second); break;
        case Step::Add: s.rc = CDUPADD(h, kStr, key, s.key.second, s.data.data(), size); break;
    }
    return s;
}

// What a successful step leaves in `present`.
inline void apply_step(const Step& s, Items* present) {
    if (s.what == Step::Delete)
        present->erase(s.key);
    else if (s.what != Step::Flush)
        (*present)[s.key] = s.data;
}

}  // namespace index_test
