// Record images (the data of key number 29 entries) as dump shows them and
// check judges them. Without the field list only the header, the end word
// and the first item's field number can be read; the type letters of the
// list (--fields) split the items exactly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/keytext.h"

namespace noltool {

// The type letters of a field list, one per field number ("LSIXB");
// empty when none was given. Throws ToolError on a letter that is no
// field type.
std::string parse_field_types(const std::string& letters);

struct ImageView {
    int32_t record = 0;
    size_t length = 0;
    bool too_short = false;  // no room for signature, checksum and identifier
    uint16_t signature = 0, checksum = 0, computed = 0;
    uint8_t id = 0;
    bool end_word = false;  // the last two bytes are the end word
    struct Item {
        int field;
        Bytes value;  // after the field number; a B item's length word first
    };
    std::vector<Item> items;
    // The item bytes from where the split stopped up to the end word (or
    // the end, without one), and why it stopped there.
    Bytes rest;
    std::string rest_why;

    bool checksum_ok() const { return !too_short && checksum == computed; }
};

ImageView read_image(int32_t record, const Bytes& image, const std::string& field_types);

// What is wrong with the image as a whole, or nothing.
std::optional<std::string> image_fault(const ImageView& v);

// " signature=0x68b8 checksum=0x1cba ok id=0 0=0500 1=616200"
std::string image_text(const ImageView& v);
void put_image(nlohmann::json& obj, const ImageView& v);

}  // namespace noltool
