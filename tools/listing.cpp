/*
 * Copies the entry a handle stands on into a Listed and renders it as one line of text or one JSON
 * object. The key's length is not taken from the handle but worked out from where the data begins
 * or from the key's type. Both renderers use `pieces` to tell a joined item from a single entry.
 */
#include "tools/listing.h"

#include <algorithm>
#include <cstdint>

#include "storage/layout.h"

namespace noltool {

Listed current_entry(IndexFile& file, int keynum) {
    IDXFILE* h = file.h();
    Listed e;
    e.keynum = keynum;
    e.type = file.type(keynum);
    e.segs = file.segments(keynum);
    e.rcval = h->reqrcval;
    e.dbyte = h->reqdbyte & 0xFF;
    const uint8_t* buf = h->curkeybuf;
    const size_t room = sizeof h->curkeybuf;
    size_t keylen;
    const auto* data = static_cast<const uint8_t*>(h->reqdata);
    // Compared as integers, because the data may lie outside this buffer and ordering pointers
    // into different objects is not defined.
    const auto at = reinterpret_cast<uintptr_t>(data), from = reinterpret_cast<uintptr_t>(buf);
    if (data != nullptr && h->reqdatalen > 0 && at >= from && at <= from + room) {
        // The entry's key and data lie together: the data starts where the
        // key ends.
        keylen = static_cast<size_t>(data - buf);
        // Keeps the copy inside the buffer even if the stated length reaches beyond it.
        size_t n = std::min(static_cast<size_t>(h->reqdatalen), room - keylen);
        e.data.assign(data, data + n);
    } else {
        // A segmented key starts with a count byte just as a counted key does, so its length is
        // found without the segment list.
        int len =
            e.type == KT_SEGMENTED ? measure(KT_COUNTED, buf, room) : measure(e.type, buf, room);
        // A key that cannot be measured is listed as empty.
        keylen = len < 0 ? 0 : static_cast<size_t>(len);
    }
    e.key.assign(buf, buf + keylen);
    return e;
}

std::string listed_text(const Listed& e) {
    std::string out = std::to_string(e.keynum) + " " +
                      key_text(e.type, e.segs, e.key.data(), e.key.size()) +
                      " rcval=" + std::to_string(e.rcval);
    // An item reports how many pieces were joined; a single entry reports its own piece number and
    // whether it is the last.
    if (e.pieces > 0) {
        out += " pieces=" + std::to_string(e.pieces);
        if (e.broken) out += " (out of order)";
    } else {
        out += " piece=" + std::to_string(nol::piece_of(e.dbyte));
        if (nol::last_piece(e.dbyte)) out += " last";
    }
    out += " len=" + std::to_string(e.data.size());
    if (!e.data.empty()) out += " " + data_text(e.data.data(), e.data.size());
    return out;
}

nlohmann::json listed_json(const Listed& e) {
    nlohmann::json j;
    j["keynum"] = e.keynum;
    j["keytype"] = type_name(e.type);
    put_key(j, e.type, e.segs, e.key.data(), e.key.size());
    j["rcval"] = e.rcval;
    if (e.pieces > 0) {
        j["pieces"] = e.pieces;
        if (e.broken) j["broken"] = true;
    } else {
        j["dbyte"] = e.dbyte;
        j["piece"] = nol::piece_of(e.dbyte);
        j["last"] = nol::last_piece(e.dbyte);
    }
    j["datalen"] = e.data.size();
    put_data(j, e.data.data(), e.data.size());
    return j;
}

}  // namespace noltool
