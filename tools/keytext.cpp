/*
 * Turns keys between three forms: the bytes laid out in an index entry, the text a person types or
 * reads, and JSON. Parsing goes through parse_key, which builds flat values directly and segmented
 * ones from a segment list behind a count byte; key_from_json converts to the same text first, so
 * both inputs meet the same checks. Rendering first uses measure to confirm that the bytes fit
 * their type exactly and falls back to hex when they do not. Bad user input leaves as a ToolError,
 * while bytes that do not fit are no error. Nothing is shared between calls except constant
 * tables.
 */
#include "tools/keytext.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace noltool {
namespace {

using nlohmann::json;

constexpr int kMaxSegments = 243;  // segments before the end entry

// The custom types use the same layout as counted keys: one length byte, then that many bytes.
bool counted(unsigned t) { return t == KT_COUNTED || (t >= KT_CUSTOM0 && t <= KT_CUSTOM4); }
bool stringish(unsigned t) { return t == KT_STRING || t == KT_ISTRING; }
bool shortish(unsigned t) { return t == KT_SHORT || t == KT_SHORT2; }
// The types a segment may have.
bool flat_layout(unsigned t) { return t <= KT_LONG || counted(t); }

// Indexed by the type number in type_name, so the order has to follow the KT_ values from 0 to
// KT_LONG.
const char* const kNames[] = {"string", "istring", "counted", "short", "short2", "long"};

// Returns the value only if the whole text is a number within lo..hi; `what` names the value in
// the error message.
int64_t parse_int(const std::string& text, int64_t lo, int64_t hi, const char* what) {
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars does not accept a leading plus sign, so it is skipped here.
    if (b != e && *b == '+') ++b;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    // `end != e` refuses trailing characters as in "12x", and `b == e` refuses empty text or a
    // lone "+". A number too large for 64 bits also ends here, through `ec`.
    if (ec != std::errc() || end != e || b == e)
        throw ToolError(kExitFail, "\"" + text + "\" is not a whole number (" + what + ")");
    if (v < lo || v > hi)
        throw ToolError(kExitFail, "\"" + text + "\" is outside " + std::to_string(lo) + ".." +
                                       std::to_string(hi) + " (" + what + ")");
    return v;
}

void append(Bytes& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// One value of a type other than 8.
void parse_flat(const std::string& text, unsigned t, Bytes& out) {
    if (stringish(t)) {
        // The first NUL ends a string key, so one inside the text would make measure stop early
        // and the rest of the key would no longer belong to it.
        if (text.find('\0') != std::string::npos)
            throw ToolError(kExitFail, "a string key cannot hold a NUL byte");
        append(out, text.data(), text.size());
        out.push_back(0);
    } else if (counted(t)) {
        // The length has to fit the single byte in front. The tighter limit for a whole key is
        // applied in parse_key.
        if (text.size() > 255) throw ToolError(kExitFail, "a counted key holds at most 255 bytes");
        out.push_back(static_cast<uint8_t>(text.size()));
        append(out, text.data(), text.size());
    } else if (shortish(t)) {
        // The range check comes before the cast, so no digits are lost. The number is stored in
        // the machine's own byte order, which is also how load reads it back.
        auto v = static_cast<int16_t>(parse_int(text, INT16_MIN, INT16_MAX, "a short key"));
        append(out, &v, sizeof v);
    } else if (t == KT_LONG) {
        auto v = static_cast<int32_t>(parse_int(text, INT32_MIN, INT32_MAX, "a long key"));
        append(out, &v, sizeof v);
    } else {
        throw ToolError(kExitFail, "key type " + std::to_string(t) +
                                       " has no key layout; give the key with --key-hex");
    }
}

// Splits at '|'; "\|" is a bar and "\\" a backslash inside a value.
std::vector<std::string> split_segments(const std::string& text) {
    // Starts with one empty part, so empty text is one empty segment and "a||b" is three segments,
    // the middle one empty.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash before any other character, or at the end of the text, stays as it is. Thus
        // a\|b|c splits into "a|b" and "c".
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == '\\')) {
            parts.back() += text[++i];
        } else if (c == '|') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Decodes each sequence and checks the resulting code point, so overlong forms, surrogates and
// values above 0x10FFFF are refused as well as broken sequences. Empty input is valid.
bool utf8_valid(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        uint8_t c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which reads the following bytes without a bounds check of its
        // own.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The smallest code point that needs each length, indexed by that length. C0 AF decodes to
        // 0x2F, which is below 0x80 and so refused as overlong.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// A segmented value, segment by segment; nullopt when it does not fit its
// segment list.
struct Segment {
    unsigned type;
    // Points into the bytes given to split_value, so a Segment must not outlive them.
    const uint8_t* p;
    size_t n;  // bytes of the segment's layout
};

// For a string and a short segment, the bytes 05 'a' 'b' 00 and two number bytes are n = 6: the
// string takes positions 1 to 3, the short 4 and 5, and pos ends at 6.
std::optional<std::vector<Segment>> split_value(const std::vector<SEGDESC>& segs, const uint8_t* p,
                                                size_t n) {
    // The first byte counts the bytes after it, so the value must be exactly one byte longer than
    // it says.
    if (n < 1 || p[0] + 1u != n) return std::nullopt;
    std::vector<Segment> out;
    size_t pos = 1;
    for (const SEGDESC& s : segs) {
        // Running out of bytes before the end entry is allowed: a value may hold just its first
        // segments, and the result is then shorter than the list.
        if (s.sg_type == KR_SEGEND || pos >= n) break;
        unsigned t = s.sg_type & 31;
        int len = measure(t, p + pos, n - pos);
        // Catches both a segment that runs past the value (-1) and a type without a layout (0),
        // which would otherwise keep pos where it is.
        if (len <= 0) return std::nullopt;
        out.push_back({t, p + pos, static_cast<size_t>(len)});
        pos += static_cast<size_t>(len);
    }
    // Bytes left over after the last listed segment mean that the list does not describe this
    // value.
    if (pos != n) return std::nullopt;
    return out;
}

template <class T>
T load(const uint8_t* p) {
    T v;
    // Copied instead of read through a cast pointer, because a number inside a key can start at
    // any address.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The text of one flat value that measured exactly n bytes.
std::string flat_text(unsigned t, const uint8_t* p, size_t n) {
    // Drops the closing NUL here and the length byte in the counted case below. The caller must
    // have measured the value, so n is at least 1 for both.
    if (stringish(t)) return quote(p, n - 1);
    if (counted(t)) return quote(p + 1, n - 1);
    if (shortish(t)) return std::to_string(load<int16_t>(p));
    return std::to_string(load<int32_t>(p));
}

// A flat value as JSON; nullopt when its bytes are not text.
std::optional<json> flat_json(unsigned t, const uint8_t* p, size_t n) {
    if (stringish(t) || counted(t)) {
        const uint8_t* s = stringish(t) ? p : p + 1;
        size_t len = n - 1;
        // JSON strings have to be UTF-8, so other bytes are left for the caller to write as hex.
        if (!is_text(s, len)) return std::nullopt;
        return json(std::string(reinterpret_cast<const char*>(s), len));
    }
    if (shortish(t)) return json(load<int16_t>(p));
    return json(load<int32_t>(p));
}

}  // namespace

std::string type_name(unsigned type) {
    // Only the low five bits name the type; higher bits are ignored here as in the other functions
    // that take a type.
    unsigned t = type & 31;
    if (t <= KT_LONG) return kNames[t];
    if (t == KT_SEGMENTED) return "segmented";
    if (t >= KT_CUSTOM0 && t <= KT_CUSTOM4) return "custom" + std::to_string(t);
    return "type " + std::to_string(t);
}

std::optional<uint8_t> parse_type(const std::string& text) {
    // type_name makes up "type N" for numbers without a name; the second test keeps such a text
    // from being taken as a name.
    for (unsigned t = 0; t <= 20; ++t)
        if (text == type_name(t) && text.rfind("type ", 0) != 0) return static_cast<uint8_t>(t);
    if (!text.empty() && text.size() <= 2 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        // One or two digits are certain at this point, so stoi cannot throw. Leading zeros are
        // accepted: "07" is type 7.
        int v = std::stoi(text);
        if (v <= 20) return static_cast<uint8_t>(v);
    }
    return std::nullopt;
}

// "3:string,long/desc" gives key number 3 a string segment, a long one with sg_desc set, and the
// end entry. The map is changed in the last step alone, so a spec that is refused leaves it as it
// was.
void parse_segments(const std::string& spec, SegmentMap& map) {
    auto colon = spec.find(':');
    if (colon == std::string::npos)
        throw ToolError(kExitFail, "--segments \"" + spec + "\": expected KEYNUM:TYPE,TYPE...");
    int keynum = static_cast<int>(parse_int(spec.substr(0, colon), 1, KR_MAXKEYNUM, "key number"));
    if (map.count(keynum))
        throw ToolError(kExitFail,
                        "--segments: key number " + std::to_string(keynum) + " is described twice");
    std::vector<SEGDESC> list;
    std::string rest = spec.substr(colon + 1);
    size_t start = 0;
    for (;;) {
        size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        SEGDESC s{};
        const std::string desc_suffix = "/desc";
        // Strictly longer, so that a bare "/desc" is not cut down to an empty type name but
        // refused under its own text.
        if (item.size() > desc_suffix.size() &&
            item.compare(item.size() - desc_suffix.size(), desc_suffix.size(), desc_suffix) == 0) {
            s.sg_desc = 1;
            item.resize(item.size() - desc_suffix.size());
        }
        auto t = parse_type(item);
        // Segments need a layout of their own, which also keeps a segmented type from being
        // nested. An empty item, as after a trailing comma, fails here too.
        if (!t || !flat_layout(*t))
            throw ToolError(kExitFail, "--segments \"" + spec + "\": \"" + item +
                                           "\" is not a segment type (string, istring, counted, "
                                           "short, short2, long, custom16..custom20)");
        s.sg_type = *t;
        list.push_back(s);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (list.size() > static_cast<size_t>(kMaxSegments))
        throw ToolError(kExitFail, "--segments: at most 243 segments");
    // parse_key subtracts this entry when it counts segments and split_value stops at it, so every
    // list needs it.
    SEGDESC end{};
    end.sg_type = KR_SEGEND;
    list.push_back(end);
    map[keynum] = std::move(list);
}

// The pointer refers into `map` and holds as long as that map entry does; null means that the key
// number was not described.
const std::vector<SEGDESC>* segments_of(const SegmentMap& map, int keynum) {
    auto it = map.find(keynum);
    return it == map.end() ? nullptr : &it->second;
}

// Besides a length or -1 it returns 0 for a type without a layout, which callers must tell apart
// from a real length.
int measure(unsigned type, const uint8_t* p, size_t avail) {
    unsigned t = type & 31;
    if (stringish(t)) {
        // The length includes the NUL: 'a' 'b' 00 measures 3. Without a NUL in the available bytes
        // the value has no end, hence -1.
        const void* nul = std::memchr(p, 0, avail);
        return nul ? static_cast<int>(static_cast<const uint8_t*>(nul) - p) + 1 : -1;
    }
    // The length byte itself is counted as well, so a first byte of 255 needs 256 available bytes.
    if (counted(t) || t == KT_SEGMENTED) return avail >= 1 && p[0] + 1u <= avail ? p[0] + 1 : -1;
    if (shortish(t)) return avail >= 2 ? 2 : -1;
    if (t == KT_LONG) return avail >= 4 ? 4 : -1;
    return 0;
}

// With a string and a short segment, "Oslo|1980" becomes a count byte, 5 bytes for "Oslo" with its
// NUL and 2 for the number: 8 bytes, the first of them holding 7.
Bytes parse_key(const std::string& text, unsigned type, const std::vector<SEGDESC>* segs,
                bool partial) {
    unsigned t = type & 31;
    Bytes out;
    if (t != KT_SEGMENTED) {
        parse_flat(text, t, out);
    } else {
        if (segs == nullptr)
            throw ToolError(kExitFail, "a segmented key needs its segment list (--segments)");
        std::vector<std::string> parts = split_segments(text);
        // Relies on the end entry being there; an empty list would wrap around to a huge count.
        size_t nsegs = segs->size() - 1;  // less the end entry
        // `partial` permits fewer segments than the list has, but never more, because each part
        // below is paired with a list entry by position.
        if (parts.size() > nsegs || (!partial && parts.size() != nsegs))
            throw ToolError(kExitFail, "the key \"" + text + "\" has " +
                                           std::to_string(parts.size()) +
                                           " segment(s); its key number has " +
                                           std::to_string(nsegs) + " (separate them with '|')");
        // Holds the place of the count byte, which is known once all segments are laid out.
        out.push_back(0);
        for (size_t i = 0; i < parts.size(); ++i)
            parse_flat(parts[i], (*segs)[i].sg_type & 31, out);
        // The count byte and what follows may take 242 bytes together, so the count is at most 241
        // and fits its byte.
        if (out.size() - 1 > kMaxKeyLen - 1)
            throw ToolError(kExitFail, "the segmented key is " + std::to_string(out.size()) +
                                           " bytes long; at most " + std::to_string(kMaxKeyLen) +
                                           " fit in an entry");
        out[0] = static_cast<uint8_t>(out.size() - 1);
    }
    // The limit includes the NUL or length byte, so a string or counted key has room for 241 bytes
    // of text.
    if (out.size() > kMaxKeyLen)
        throw ToolError(kExitFail, "the key is " + std::to_string(out.size()) +
                                       " bytes long; at most " + std::to_string(kMaxKeyLen) +
                                       " fit in an entry");
    return out;
}

// Accepts the "hex:" form that key_text prints as well as "0x" or bare digits. Empty text gives an
// empty result.
Bytes parse_hex(const std::string& text) {
    std::string s = text;
    if (s.rfind("hex:", 0) == 0)
        s.erase(0, 4);
    else if (s.rfind("0x", 0) == 0)
        s.erase(0, 2);
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw ToolError(kExitFail, "\"" + text + "\" is not hexadecimal");
    };
    // Checked before the loop, which reads the digits in pairs.
    if (s.size() % 2 != 0)
        throw ToolError(kExitFail, "\"" + text + "\" has an odd number of hex digits");
    Bytes out;
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Empty input counts as text.
bool is_text(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    }
    return utf8_valid(p, n);
}

std::string quote(const uint8_t* p, size_t n) {
    // Decided for the whole value: one invalid byte turns every byte from 0x80 up into an escape,
    // so C3 A9 FF prints as \xc3\xa9\xff and not as a letter followed by one escape.
    const bool utf8 = utf8_valid(p, n);
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && utf8)) {
                out += static_cast<char>(c);
            } else {
                static const char kDigits[] = "0123456789abcdef";
                out += "\\x";
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
            }
        }
    }
    return out + "\"";
}

std::string key_text(unsigned type, const std::vector<SEGDESC>* segs, const uint8_t* p, size_t n) {
    unsigned t = type & 31;
    const std::string hex = "hex:" + to_hex(p, n);
    if (t == KT_SEGMENTED) {
        if (segs == nullptr) return hex;
        auto parts = split_value(*segs, p, n);
        // Bytes that do not match the segment list are shown raw rather than split at the wrong
        // places.
        if (!parts) return hex;
        std::string out = "(";
        for (size_t i = 0; i < parts->size(); ++i) {
            const Segment& s = (*parts)[i];
            if (i) out += ", ";
            out += flat_text(s.type, s.p, s.n);
        }
        return out + ")";
    }
    if (!flat_layout(t)) return n == 0 ? "(none)" : hex;
    // The value has to fill its bytes exactly. As a string, 'a' 'b' 00 'c' measures 3 of 4 bytes
    // and is shown in hex, so the extra byte is not hidden.
    if (measure(t, p, n) != static_cast<int>(n)) return hex;
    return flat_text(t, p, n);
}

void put_key(json& obj, unsigned type, const std::vector<SEGDESC>* segs, const uint8_t* p,
             size_t n) {
    unsigned t = type & 31;
    if (t == KT_SEGMENTED && segs != nullptr) {
        // All or nothing: if one segment is not text, the whole key goes out as key_hex. A value
        // with a count byte of 0 has no segments and becomes an empty array.
        if (auto parts = split_value(*segs, p, n)) {
            json arr = json::array();
            bool ok = true;
            for (const Segment& s : *parts) {
                auto v = flat_json(s.type, s.p, s.n);
                if (!v) {
                    ok = false;
                    break;
                }
                arr.push_back(std::move(*v));
            }
            if (ok) {
                obj["key"] = std::move(arr);
                return;
            }
        }
    } else if (flat_layout(t) && n > 0 && measure(t, p, n) == static_cast<int>(n)) {
        if (auto v = flat_json(t, p, n)) {
            obj["key"] = std::move(*v);
            return;
        }
    }
    obj["key_hex"] = to_hex(p, n);
}

Bytes key_from_json(const json& key, unsigned type, const std::vector<SEGDESC>* segs) {
    // Numbers become text so that they pass the same parsing and range checks as a key from the
    // command line. Fractions, booleans, null and nested values are refused.
    auto text_of = [](const json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
        throw ToolError(kExitFail, "a key value is neither text nor a whole number: " + v.dump());
    };
    if ((type & 31) != KT_SEGMENTED) return parse_key(text_of(key), type, nullptr, false);
    if (!key.is_array())
        throw ToolError(kExitFail, "a segmented key is given as an array of segment values");
    // Joining no values would give empty text, which split_segments reads as one empty segment;
    // the right layout is a count byte of 0.
    if (key.empty()) return Bytes{0};
    // Joined as the command line gives them, bars and backslashes escaped.
    std::string joined;
    for (size_t i = 0; i < key.size(); ++i) {
        if (i) joined += '|';
        for (char c : text_of(key[i])) {
            // Undone by split_segments, so a value a|b travels as a\|b and stays one segment.
            if (c == '|' || c == '\\') joined += '\\';
            joined += c;
        }
    }
    // Partial, because put_key also writes values that hold fewer segments than their list.
    return parse_key(joined, type, segs, true);
}

std::string data_text(const uint8_t* p, size_t n) {
    if (n == 0) return "\"\"";
    return is_text(p, n) ? quote(p, n) : "hex:" + to_hex(p, n);
}

void put_data(json& obj, const uint8_t* p, size_t n) {
    // Empty data counts as text and is written as an empty "data" string.
    if (is_text(p, n))
        obj["data"] = std::string(reinterpret_cast<const char*>(p), n);
    else
        obj["data_hex"] = to_hex(p, n);
}

}  // namespace noltool
