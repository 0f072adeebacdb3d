// K processes adding disjoint keys to one file opened shared by each.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

// Adds `adds` keys in all, process p taking every K-th one of a seeded
// order, then checks the file holds exactly them. The clock runs from the
// moment all processes are open and released together to the last exit.
nlohmann::json run_multiproc(int procs, uint32_t adds, uint64_t seed, const std::string& dir,
                             bool keep);

}  // namespace bench
