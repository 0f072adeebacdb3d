// Key values and data as a person reads and writes them: key type names,
// segment lists given on the command line, key text parsed by key type, and
// keys and data rendered as text or JSON.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace noltool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNo = 1;    // a negative answer: not found, damaged
inline constexpr int kExitFail = 2;  // the work could not be done

// Anything the user has to hear about; main prints it and exits with code.
struct ToolError : std::runtime_error {
    ToolError(int exit_code, const std::string& message)
        : std::runtime_error(message), code(exit_code) {}
    int code;
};

using Bytes = std::vector<uint8_t>;

// The largest key an index entry holds.
inline constexpr size_t kMaxKeyLen = 242;

// "string", "istring", "counted", "short", "long", "segmented",
// "custom16".."custom20", "type N" for the types without layout.
std::string type_name(unsigned type);
// A type name or a number 0..20.
std::optional<uint8_t> parse_type(const std::string& text);

// Segment lists by key number, each ending with its end entry.
using SegmentMap = std::map<int, std::vector<SEGDESC>>;
// Adds "K:TYPE[/desc],TYPE[/desc]..." to `map`.
void parse_segments(const std::string& spec, SegmentMap& map);
const std::vector<SEGDESC>* segments_of(const SegmentMap& map, int keynum);

// The length of a value laid out under `type` (not 8), or -1 when it runs
// past the `avail` bytes at p.
int measure(unsigned type, const uint8_t* p, size_t avail);

// Key bytes from command-line text, by key type. Segmented keys take their
// segment values separated by '|' ('\|' is a literal bar); `partial` lets a
// search value stop after its first segments.
Bytes parse_key(const std::string& text, unsigned type, const std::vector<SEGDESC>* segs,
                bool partial);
Bytes parse_hex(const std::string& text);
std::string to_hex(const uint8_t* p, size_t n);

// Bytes that read as text: valid UTF-8 without control characters other
// than tab, newline and carriage return.
bool is_text(const uint8_t* p, size_t n);
// A double-quoted form with C escapes; bytes that are not text as \xNN.
std::string quote(const uint8_t* p, size_t n);

// "Berg, Anna" quoted, 1980, ("Oslo", 1980), or hex:... when the layout is
// not known or the bytes do not fit it.
std::string key_text(unsigned type, const std::vector<SEGDESC>* segs, const uint8_t* p, size_t n);
// Sets "key" (a string, a number or an array of segment values) or, when
// the bytes do not render, "key_hex".
void put_key(nlohmann::json& obj, unsigned type, const std::vector<SEGDESC>* segs, const uint8_t* p,
             size_t n);

// The bytes of a key from its "key" value as put_key sets it (text, a
// number, or an array of segment values), laid out for `type`.
Bytes key_from_json(const nlohmann::json& key, unsigned type, const std::vector<SEGDESC>* segs);

// Data: quoted text when it reads as text, else hex:...
std::string data_text(const uint8_t* p, size_t n);
// Sets "data" (text) or "data_hex".
void put_data(nlohmann::json& obj, const uint8_t* p, size_t n);

}  // namespace noltool
