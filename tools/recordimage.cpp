/*
 * Decodes the raw bytes of a record image into an ImageView and reports on that view as a fault
 * message, a line of text or JSON. read_image does all the decoding, and the reporting functions
 * work from the view alone. A view with too_short set holds only the record number, the length and
 * the raw bytes, so the reporters test that flag first. An empty rest_why means that the items
 * were split right up to the end word. read_image does not check type letters itself;
 * parse_field_types does that beforehand.
 */
#include "tools/recordimage.h"

#include <cstdio>

#include "records/fieldlist.h"
#include "records/image.h"

namespace noltool {
namespace {

std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

}  // namespace

// Stops at the first kFieldEnd, so whatever follows it is neither checked nor kept. The message
// quotes the whole argument along with the letter at fault.
std::string parse_field_types(const std::string& letters) {
    std::string types;
    for (char c : letters) {
        if (c == nol::kFieldEnd) break;
        if (!nol::field_type_ok(c))
            throw ToolError(kExitFail, "--fields \"" + letters + "\": '" + std::string(1, c) +
                                           "' is not a field type (B, H, I, L, S, X)");
        types += c;
    }
    return types;
}

ImageView read_image(int32_t record, const Bytes& image, const std::string& field_types) {
    ImageView v;
    v.record = record;
    v.length = image.size();
    // The header reads below have no bounds checks of their own, so an image shorter than
    // kImageItems must leave here. All its bytes go to rest.
    const int length = static_cast<int>(image.size());
    if (length < nol::kImageItems) {
        v.too_short = true;
        v.rest = image;
        v.rest_why = "too short for its header";
        return v;
    }
    const uint8_t* p = image.data();
    v.signature = nol::get_le16(p);
    v.checksum = nol::get_le16(p + nol::kImageSum);
    v.computed = static_cast<uint16_t>(nol::image_checksum(p, length));
    v.id = p[nol::kImageId];
    // The kMinImage test comes first, so that a short image's header bytes are not taken for an
    // end word.
    v.end_word = length >= nol::kMinImage && nol::get_le16(p + length - nol::kEndWordLen) == 0xFFFF;
    const int items_end = v.end_word ? length - nol::kEndWordLen : length;
    int stop = nol::kImageItems;
    if (v.end_word) {
        // The record layer's own walk, over a list that has the letters
        // alone: an item's extent depends on nothing else.
        std::vector<FIELDDESC> list(field_types.size() + 1);
        for (size_t i = 0; i < field_types.size(); ++i) list[i].fl_type = field_types[i];
        list.back().fl_type = nol::kFieldEnd;
        nol::ImageItems walk(p, length, list.data(), static_cast<int>(field_types.size()));
        // Starts are collected first because an item's value ends where the next one starts, or at
        // stop for the last. With starts at 10 and 14 and stop at 19, the values are bytes 12 to
        // 13 and 16 to 18; the two bytes skipped are the field number.
        std::vector<int> starts;
        while (walk.next()) {
            starts.push_back(static_cast<int>(walk.item() - p));
            v.items.push_back({walk.field(), {}});
        }
        stop = static_cast<int>(walk.item() - p);
        for (size_t i = 0; i < starts.size(); ++i) {
            const int to = i + 1 < starts.size() ? starts[i + 1] : stop;
            v.items[i].value.assign(p + starts[i] + 2, p + to);
        }
        // Read as signed, so an end word (0xFFFF) becomes -1, the same as when fewer than two
        // bytes are left. The broken and fully split cases are tested before next is used.
        const int next = stop + 2 <= items_end ? static_cast<int16_t>(nol::get_le16(p + stop)) : -1;
        if (walk.broken())
            v.rest_why = "an item runs past the end word";
        else if (stop == items_end)
            v.rest_why.clear();
        else if (next < 0)
            v.rest_why = "an end word before the end";
        else if (field_types.empty())
            v.rest_why = "items not told apart without --fields; the first is field " +
                         std::to_string(next);
        else
            v.rest_why = "field " + std::to_string(next) + " has no type in --fields";
    } else {
        v.rest_why = "no end word";
    }
    if (stop < items_end) v.rest.assign(p + stop, p + items_end);
    return v;
}

// Gives only the first fault found: a wrong checksum hides a missing end word.
std::optional<std::string> image_fault(const ImageView& v) {
    if (v.too_short)
        return "image of " + std::to_string(v.length) + " bytes, too short for its header";
    if (!v.checksum_ok())
        return "checksum " + hex16(v.checksum) + " stored, " + hex16(v.computed) + " computed";
    if (!v.end_word) return "the image has no end word";
    return std::nullopt;
}

std::string image_text(const ImageView& v) {
    std::string out = " record=" + std::to_string(v.record) + " len=" + std::to_string(v.length);
    // The header values were never read for such an image, so the line ends with its raw bytes.
    if (v.too_short) return out + " (" + v.rest_why + ") hex:" + to_hex(v.rest.data(), v.rest.size());
    out += " signature=" + hex16(v.signature) + " checksum=" + hex16(v.checksum);
    out += v.checksum_ok() ? " ok" : " BAD (computed " + hex16(v.computed) + ")";
    out += " id=" + std::to_string(v.id);
    for (const auto& item : v.items)
        out += " " + std::to_string(item.field) + "=" + to_hex(item.value.data(), item.value.size());
    if (!v.rest_why.empty())
        out += " rest=hex:" + to_hex(v.rest.data(), v.rest.size()) + " (" + v.rest_why + ")";
    return out;
}

void put_image(nlohmann::json& obj, const ImageView& v) {
    obj["record"] = v.record;
    // The remaining keys are left out rather than written with default values that would look like
    // real ones.
    if (v.too_short) {
        obj["too_short"] = true;
        return;
    }
    obj["signature"] = v.signature;
    obj["checksum"] = v.checksum;
    obj["checksum_ok"] = v.checksum_ok();
    if (!v.checksum_ok()) obj["checksum_computed"] = v.computed;
    obj["recid"] = v.id;
    obj["end_word"] = v.end_word;
    auto items = nlohmann::json::array();
    for (const auto& item : v.items)
        items.push_back({{"field", item.field}, {"hex", to_hex(item.value.data(), item.value.size())}});
    obj["fields"] = std::move(items);
    // Both keys are absent when the split was complete, so their presence alone tells a reader
    // that some bytes were not decoded.
    if (!v.rest_why.empty()) {
        obj["rest_hex"] = to_hex(v.rest.data(), v.rest.size());
        obj["rest_why"] = v.rest_why;
    }
}

}  // namespace noltool
