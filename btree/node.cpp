// The entry tables of the scans, and finding the parts of an entry.
#include "btree/node.h"

#include "btree/keys.h"
#include "storage/library.h"

namespace nol {

uint8_t* g_iptrtab[kPtrTabLen] = {};
uint8_t* g_lptrtab[kPtrTabLen] = {};

// The key is measured under the entry's own key number, whatever the handle's reqkeynum is. An
// absent entry comes back unchanged rather than as null.
const uint8_t* data_ptr(const IDXFILE* handle, const uint8_t* entry) {
    if (entry_absent(entry)) return entry;
    const uint8_t* key = entry_key(entry);
    return key + key_len(handle, entry_keynum(entry), key);
}

int32_t child_ptr(const IDXFILE* handle, const uint8_t* entry) {
    if (entry_absent(entry)) return -1;
    // In an entry with a child, the node number sits right after the key, in the handle's byte
    // order.
    int32_t child = load32(data_ptr(handle, entry), handle->byteorder);
    // Any negative number becomes -1, the same answer as for an absent entry.
    return child < 0 ? -1 : child;
}

uint8_t* entry_at(NODEIMAGE* node, int index) {
    if (index < 0 || index == node->nentries) return nullptr;
    uint8_t* base = node_bytes(node);
    int off = kNodeEntries;
    for (int i = 0; i < index; ++i) {
        // The length byte does not count itself, hence the + 1: with lengths 10 and 12, index 2
        // starts 11 + 13 = 24 bytes past kNodeEntries.
        off += base[off] + 1;
        if (off >= kScanLimit) return nullptr;  // damaged chain
    }
    return base + off;
}

int data_len(const IDXFILE* handle, const uint8_t* entry) {
    if (entry_absent(entry)) return 0;
    // Unlike data_ptr, this measures the key under reqkeynum, so that must be set to the entry's
    // key number first.
    return entry[kEntLen] - key_len(handle, handle->reqkeynum, entry_key(entry)) - kEntryHeader;
}

}  // namespace nol

extern "C" {

void NODETONATIVE(NODEIMAGE* node, const uint8_t* byteorder) {
    NOL_API_GUARD;
    nol::node_to_native(node, byteorder);
}

void NODETOINTEL(NODEIMAGE* node, const uint8_t* byteorder) {
    NOL_API_GUARD;
    nol::node_to_file(node, byteorder);
}

uint8_t* GTDATAPTR(const IDXFILE* handle, uint8_t* entry) {
    NOL_API_GUARD;
    return nol::data_ptr(handle, entry);
}

int32_t GTNPTR(const IDXFILE* handle, const uint8_t* entry) {
    NOL_API_GUARD;
    return nol::child_ptr(handle, entry);
}

// The result points into the caller's node, not a copy.
uint8_t* KRGETKEY(NODEIMAGE* node, int16_t index) {
    NOL_API_GUARD;
    return nol::entry_at(node, index);
}

int16_t GOODATA(const IDXFILE* handle, const uint8_t* entry) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::data_len(handle, entry));
}

}  // extern "C"
