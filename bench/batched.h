// Reads of a shared file, one call per bracket and in batches under one.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

// Makes a file of `keys` keys through `write_dir` and opens it shared
// through `read_dir` (the same directory, or another mount of one network
// volume). Times, in ns a call: lookups of every key in a random order and
// a walk of the whole index, each call its own bracket and in batches of
// 100 calls under one read bracket (STRTREAD/ENDREAD); and CGETCNT, a call
// that runs only its brackets. Every call is checked.
nlohmann::json run_batched_reads(uint32_t keys, uint64_t seed, const std::string& write_dir,
                                 const std::string& read_dir, bool keep);

}  // namespace bench
