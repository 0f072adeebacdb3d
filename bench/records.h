// The record phase: whole records of four fields through the data-record
// calls, against the same rows in SQLite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// "noldb3" and "sqlite".
const std::vector<std::string>& record_engines();

// One engine at one size, in this process, against a new database under
// dir: every phase timed and checked. Throws Failure on a wrong answer.
nlohmann::json run_records(const std::string& engine, uint32_t n, uint64_t seed,
                           const std::string& dir);

// The table of record phases, NOLDB3 against SQLite, from the runs
// (objects with "engine", "n" and "phases").
void print_records(const nlohmann::json& runs, const std::vector<uint32_t>& sizes);

}  // namespace bench
