// The exported scalar conversions between a file's order and the library's.
#include "storage/byteorder.h"

#include <noldb3.h>

#include "storage/library.h"

extern "C" {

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

int32_t LTOINTEL(int32_t value, const uint8_t* marker) {
    NOL_API_GUARD;
    return nol::file32(value, marker);
}

}  // extern "C"
