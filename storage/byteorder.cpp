// The exported scalar conversions between a file's order and the library's.
#include "storage/byteorder.h"

#include <noldb3.h>

#include "storage/library.h"

namespace nol {
namespace {

// The same reversal serves both directions.
void convert_node_header(NODEIMAGE* node, const uint8_t* byteorder) {
    // The marker tells only the file's order, not the image's present one, so each image must be
    // converted once per direction: on a low-first machine a high-first file's level 1 reads as
    // 256, one reversal gives 1, and a second gives 256 again.
    if (!needs_swap(byteorder)) return;
    node->leftmost = swap32(node->leftmost);
    node->rightnde = swap32(node->rightnde);
    node->leftnde = swap32(node->leftnde);
    node->level = swap16(node->level);
    node->nentries = swap16(node->nentries);
    node->freebytes = swap16(node->freebytes);
}

}  // namespace

void node_to_native(NODEIMAGE* node, const uint8_t* byteorder) {
    convert_node_header(node, byteorder);
}
void node_to_file(NODEIMAGE* node, const uint8_t* byteorder) {
    convert_node_header(node, byteorder);
}

}  // namespace nol

extern "C" {

// Only the marker's first byte counts: 1 means low byte first, any other value high. When that
// differs from the machine's order, 0x0102 becomes 0x0201.
int16_t INTELTOS(int16_t value, const uint8_t* marker) {
    NOL_API_GUARD;
    return nol::file16(value, marker);
}

int16_t STOINTEL(int16_t value, const uint8_t* marker) {
    NOL_API_GUARD;
    return nol::file16(value, marker);
}

int32_t FINTELTOL(int32_t value, const uint8_t* marker) {
    NOL_API_GUARD;
    return nol::file32(value, marker);
}

// Same reversal as FINTELTOL, so passing a value through both with one marker gives it back.
int32_t LTOINTEL(int32_t value, const uint8_t* marker) {
    NOL_API_GUARD;
    return nol::file32(value, marker);
}

}  // extern "C"
