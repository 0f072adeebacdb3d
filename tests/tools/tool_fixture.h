// Running the noldb3 tool and the example program from the tool's tests.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools/run_program.h"

namespace nol::test {

inline const std::string kTool = NOLDB3_TOOL;
inline const std::string kExample = NOLDB3_EXAMPLE;
inline const std::string kPhoneSegments = "4:istring,long/desc";  // the example's key 4

inline Ran tool(std::vector<std::string> args, double limit = 60) {
    args.insert(args.begin(), kTool);
    return run_program(args, limit);
}

inline std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The bytes of a hex string as the tool writes them.
inline std::vector<uint8_t> hex_bytes(const std::string& h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

class Tool : public TempDir {
protected:
    // The example's phone book file.
    std::string make_example() {
        const std::string f = path("phone.idx");
        Ran r = run_program({kExample, f});
        EXPECT_EQ(r.status, 0) << r;
        return f;
    }
};

}  // namespace nol::test
