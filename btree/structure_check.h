// The structure checker: walks the whole tree of an open file and verifies
// what every operation relies on, reporting the first faults by node. The
// tests run it after every randomized sequence; the command-line tool
// exposes it to users.
#pragma once

#include <noldb3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nol {

struct TreeFault {
    int32_t node;  // -1 when the fault is in the header
    std::string what;
};

struct TreeReport {
    std::vector<TreeFault> faults;  // the first ones found, at most max_faults
    bool truncated = false;         // more faults were found than kept
    int64_t entries = 0;            // leaf entries
    std::array<int64_t, 32> entries_per_keynum{};
    int64_t items = 0;              // leaf entries that start an item (piece 0)
    int32_t leaves = 0;
    int32_t interior = 0;
    int32_t free_nodes = 0;
    int32_t unreachable = 0;        // below nextnde, neither in the tree nor free
    std::array<int32_t, 10> fill{}; // nodes by used part of the entry area, tenths

    bool sound() const { return faults.empty(); }
};

struct CheckOptions {
    size_t max_faults = 20;
    bool pieces = true;  // also check the piece numbering of every item
    // Called after each node read with the nodes read so far and the
    // file's used node count, so a caller can show how far a long check is.
    std::function<void(int64_t done, int64_t total)> progress;
};

// Checks the file of `handle` (open, any mode; shared mode inside a read
// bracket of its own). Never changes the file. Entries of a segmented key
// number whose segment list the handle lacks are not checked for order. The handle's request and
// status fields are left as they were.
TreeReport check_structure(IDXFILE* handle, const CheckOptions& options = {});

// One line a fault, "node N: what", for messages and test failures.
std::string describe(const TreeReport& report);

}  // namespace nol
