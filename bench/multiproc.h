// K processes adding disjoint keys to one file opened shared by each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// Adds `adds` keys in all, process p taking every K-th one of a seeded
// order, then checks the file holds exactly them. The clock runs from the
// moment all processes are open and released together to the last exit.
// `dirs` name one directory, or views of it (mounts of one network volume):
// process p opens the file through dirs[p % dirs.size()]. With `batch`
// above 1 each process adds in write brackets of that many calls.
nlohmann::json run_multiproc(int procs, uint32_t adds, uint64_t seed,
                             const std::vector<std::string>& dirs, bool keep, int batch = 1);

}  // namespace bench
