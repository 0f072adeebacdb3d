// Record images: the byte string that carries a record's fields as the
// data of its key number 29 entry, and the numbers records are kept under.
//
// Image: signature (2), checksum (2), identifier (1), one item per stored
// field in field-number order, the end word FFFF. Every word low byte
// first, whatever the file's byte order. An item: the field number, for a
// B field its length word, then the value.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstring>

namespace nol {

inline constexpr int kImageKey = KR_IMAGEKEY;
inline constexpr int kReuseKey = KR_FREERECKEY;
inline constexpr int kImageSum = 2;     // offset of the checksum
inline constexpr int kImageId = 4;      // offset of the identifier byte
inline constexpr int kImageItems = 5;   // first item
inline constexpr int kEndWordLen = 2;
inline constexpr int kMinImage = kImageItems + kEndWordLen;
inline constexpr int kMaxImage = INT16_MAX;
inline constexpr int32_t kNoRecord = -1;

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The key of every entry of key numbers 28 and 29: the empty value of any
// key type.
const void* empty_key();

// A field's value as the program holds it: integers in the machine's
// order, strings without their terminator. Built from a variable or from
// an image item, so that images and keys come out the same from either.
struct FieldValue {
    const uint8_t* bytes = nullptr;  // B and S
    int len = 0;
    bool numeric = false;
    uint8_t number[4] = {};  // H, I and L values live here
    const uint8_t* data() const { return numeric ? number : bytes; }
};
FieldValue variable_value(const FIELDDESC& e);
// The item at `item` (already known to lie inside its image).
FieldValue item_value(const uint8_t* item, const FIELDDESC& e);

// Bytes of the item at `item` read as a field of entry e; -1 when the
// item runs past `avail` bytes.
int item_size(const uint8_t* item, const FIELDDESC& e, int avail);

// The items of an image, in order. The walk ends at the end word, at an
// item whose field number has no entry in the list, or at an item that
// runs past the image (broken()).
class ImageItems {
public:
    ImageItems(const uint8_t* image, int length, const FIELDDESC* list, int count)
        : image_(image), length_(length), list_(list), count_(count) {}
    bool next();
    int field() const { return field_; }
    const uint8_t* item() const { return image_ + pos_; }
    const FIELDDESC& entry() const { return list_[field_]; }
    bool broken() const { return broken_; }

private:
    const uint8_t* image_;
    int length_;
    const FIELDDESC* list_;
    int count_;
    int pos_ = -1;
    int size_ = 0;
    int field_ = -1;
    bool broken_ = false;
};

// How far an image may reach: to the end of the record buffer for an image
// that lies in it, else as far as an image can reach.
int image_bound(const IDXFILE* handle, const void* image);

// BUILDDREC: the image's length, or -1 when it does not fit `size`.
// Nothing is written beyond `size` bytes.
int build_image(uint8_t* buffer, const FIELDDESC* list, uint8_t id, int size);

// The checks before an image is taken apart: the signature (-20), then
// that its `length` bytes stay inside the record buffer when the image lies
// there, and are sound: the checksum and items that end inside the image
// (-21).
int16_t check_image(const IDXFILE* handle, const uint8_t* image, int length,
                    const FIELDDESC* list);

// PUTDREC. Nothing changes unless the checks pass.
int16_t put_image(const uint8_t* image, FIELDDESC* list, IDXFILE* handle, int length);

// FIELDTRANS and FLDMOVEUP.
const uint8_t* transfer_field(const uint8_t* item, FIELDDESC* e);
const uint8_t* skip_field(const uint8_t* item, const FIELDDESC* e);

// GETNEXTREC (-1 when no number could be had), CPUTREC and CHGDLIST. They
// run inside their caller's write bracket.
int32_t take_record_number(IDXFILE* handle);
int16_t keep_record_number(IDXFILE* handle, int32_t number);
int16_t rewrite_image(IDXFILE* handle, const FIELDDESC* list, int32_t number);

}  // namespace nol
