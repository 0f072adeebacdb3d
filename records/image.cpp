// Record images: building them from the program's variables, taking them
// apart again, stepping over their items; and the record numbers of new
// records, taken from the file's counter or from the numbers of deleted
// records kept under key number 28.
#include "records/image.h"

#include <algorithm>

#include "index/cursorcalls.h"
#include "index/file_values.h"
#include "index/keycalls.h"
#include "records/fieldlist.h"
#include "storage/library.h"

namespace nol {
namespace {

// Converts between program variables and stored byte images, and manages the numbers those images
// are stored under. build_image reads each variable as a FieldValue, writes it as an item headed
// by its list position, then adds the end word and the checksum. put_image runs check_image first,
// because the walk and the transfers after it rely on the lengths found inside the image. The data
// calls take and keep record numbers inside a write bracket, and datacount has to follow the
// entries under the reuse key.
constexpr uint16_t kEndWord = 0xFFFF;

const uint8_t kEmptyKey[256] = {};

int16_t get_le16s(const uint8_t* p) { return static_cast<int16_t>(get_le16(p)); }
int32_t get_le32(const uint8_t* p) {
    // The high half is widened to uint32_t before the shift; as a plain int, 0x8000 or more would
    // run into the sign bit.
    return static_cast<int32_t>(uint32_t{get_le16(p)} | (uint32_t{get_le16(p + 2)} << 16));
}
void put_le32(uint8_t* p, int32_t v) {
    put_le16(p, static_cast<uint16_t>(v));
    put_le16(p + 2, static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
}

template <class T>
T number_of(const FieldValue& v) {
    T n;
    std::memcpy(&n, v.number, sizeof n);
    return n;
}

// Bytes of the value part of an item of entry e for value v.
int value_size(const FIELDDESC& e, const FieldValue& v) {
    // These sizes have to agree with write_value and item_size, since build_image checks room and
    // moves on by them. Three bytes of data take 5 as B (length word first) and 4 as S (terminator
    // last).
    switch (e.fl_type) {
    case 'B':
        return 2 + v.len;
    case 'H':
    case 'I':
        return 2;
    case 'L':
        return 4;
    case 'S':
        return v.len + 1;
    default:
        return 0;
    }
}

// A keyed field is always stored; any other only when it is not empty.
bool stored(const FIELDDESC& e, const FieldValue& v) {
    if (is_keyed(e)) return true;
    // An H, I, L or S field left out still reads back as zero or empty, because put_image clears
    // those variables first.
    switch (e.fl_type) {
    case 'B':
    case 'S':
        return v.len > 0;
    case 'H':
    case 'I':
        return number_of<int16_t>(v) != 0;
    case 'L':
        return number_of<int32_t>(v) != 0;
    default:
        return false;
    }
}

void write_value(uint8_t* out, const FIELDDESC& e, const FieldValue& v) {
    switch (e.fl_type) {
    case 'B':
        put_le16(out, static_cast<uint16_t>(v.len));
        // An empty value can come with a null pointer, so nothing is copied then.
        if (v.len > 0) std::memcpy(out + 2, v.bytes, static_cast<size_t>(v.len));
        break;
    case 'H':
    case 'I':
        put_le16(out, static_cast<uint16_t>(number_of<int16_t>(v)));
        break;
    case 'L':
        put_le32(out, number_of<int32_t>(v));
        break;
    case 'S':
        if (v.len > 0) std::memcpy(out, v.bytes, static_cast<size_t>(v.len));
        out[v.len] = 0;
        break;
    default:
        break;
    }
}

}  // namespace

const void* empty_key() { return kEmptyKey; }

FieldValue variable_value(const FIELDDESC& e) {
    FieldValue v;
    const auto* p = static_cast<const uint8_t*>(e.fl_value);
    switch (e.fl_type) {
    case 'B':
        v.bytes = p;
        v.len = p != nullptr && e.fl_len > 0 ? e.fl_len : 0;
        break;
    case 'H':
    case 'I':
    case 'L':
        v.len = e.fl_type == 'L' ? 4 : 2;
        if (p != nullptr) std::memcpy(v.number, p, static_cast<size_t>(v.len));
        v.numeric = true;
        break;
    case 'S':
        v.bytes = p;
        v.len = p != nullptr ? static_cast<int>(std::strlen(reinterpret_cast<const char*>(p))) : 0;
        break;
    default:
        break;
    }
    return v;
}

// B and S values point into the image and last only as long as its bytes do; numbers are copied
// out in the machine's byte order.
FieldValue item_value(const uint8_t* item, const FIELDDESC& e) {
    FieldValue v;
    const uint8_t* p = item + 2;
    switch (e.fl_type) {
    case 'B':
        v.len = get_le16(p);
        v.bytes = p + 2;
        break;
    case 'H':
    case 'I': {
        const int16_t n = get_le16s(p);
        std::memcpy(v.number, &n, sizeof n);
        v.len = 2;
        v.numeric = true;
        break;
    }
    case 'L': {
        const int32_t n = get_le32(p);
        std::memcpy(v.number, &n, sizeof n);
        v.len = 4;
        v.numeric = true;
        break;
    }
    case 'S':
        v.bytes = p;
        v.len = static_cast<int>(std::strlen(reinterpret_cast<const char*>(p)));
        break;
    default:
        break;
    }
    return v;
}

// Gives the whole item's size, field number included, or -1 if it does not fit in avail bytes. An
// S item holding "ab" takes 2 + 3 = 5.
int item_size(const uint8_t* item, const FIELDDESC& e, int avail) {
    int size;
    switch (e.fl_type) {
    case 'B':
        size = avail >= 4 ? 4 + get_le16(item + 2) : -1;
        break;
    case 'H':
    case 'I':
        size = 4;
        break;
    case 'L':
        size = 6;
        break;
    case 'S': {
        if (avail <= 2) return -1;
        const void* nul = std::memchr(item + 2, 0, static_cast<size_t>(avail - 2));
        size = nul == nullptr ? -1 : static_cast<int>(static_cast<const uint8_t*>(nul) - item) + 1;
        break;
    }
    default:
        size = 2;
        break;
    }
    return size <= avail ? size : -1;
}

// A negative pos_ means the walk has not begun. Once this returns false it must not be called
// again, as pos_ would still move on by size_.
bool ImageItems::next() {
    pos_ = pos_ < 0 ? kImageItems : pos_ + size_;
    if (pos_ + kEndWordLen > length_) {
        broken_ = true;  // no room left for the end word
        return false;
    }
    // Read as signed, the end word 0xFFFF becomes -1 and ends the walk without marking it broken.
    const int field = get_le16s(image_ + pos_);
    if (field < 0 || field >= count_) return false;
    // The end word's room is held back, so no item can reach into it.
    size_ = item_size(image_ + pos_, list_[field], length_ - kEndWordLen - pos_);
    if (size_ < 0) {
        broken_ = true;
        return false;
    }
    field_ = field;
    return true;
}

// Bytes from image to the end of the record buffer, or kMaxImage if image lies outside it: with
// recbuflen 500, an image 100 bytes in gives 400.
int image_bound(const IDXFILE* handle, const void* image) {
    if (handle == nullptr || handle->recbuf == nullptr) return kMaxImage;
    const auto start = reinterpret_cast<uintptr_t>(handle->recbuf);
    const auto at = reinterpret_cast<uintptr_t>(image);
    const uintptr_t size = handle->recbuflen > 0 ? static_cast<uintptr_t>(handle->recbuflen) : 0;
    if (at < start || at - start >= size) return kMaxImage;
    return static_cast<int>(size - (at - start));
}

int build_image(uint8_t* buffer, const FIELDDESC* list, uint8_t id, int size) {
    if (size < kMinImage) return -1;
    put_le16(buffer, static_cast<uint16_t>(list_signature(list)));
    buffer[kImageId] = id;
    int pos = kImageItems;
    for (int n = 0; !is_end(list[n]); ++n) {
        const FIELDDESC& e = list[n];
        const FieldValue v = variable_value(e);
        if (!stored(e, v)) continue;
        // Room for the end word is counted with each item, so it still fits after the last one. On
        // -1 the buffer is left partly overwritten.
        if (pos + 2 + value_size(e, v) + kEndWordLen > size) return -1;
        put_le16(buffer + pos, static_cast<uint16_t>(n));
        write_value(buffer + pos + 2, e, v);
        pos += 2 + value_size(e, v);
    }
    put_le16(buffer + pos, kEndWord);
    pos += kEndWordLen;
    // Comes last because the sum covers the items and the end word.
    put_le16(buffer + kImageSum, static_cast<uint16_t>(image_checksum(buffer, pos)));
    return pos;
}

int16_t check_image(const IDXFILE* h, const uint8_t* image, int length, const FIELDDESC* list) {
    // Tested first, so a list that does not match is reported as such and not as a bad checksum.
    if (length >= 2 && get_le16s(image) != list_signature(list)) return KR_SIGNATURE;
    // A stored image longer than the record buffer it was read into is
    // checked nowhere beyond the buffer: it is refused. An image in the
    // program's own buffer is taken at the length given.
    if (length < kMinImage || length > image_bound(h, image)) return KR_CHECKSUM;
    if (get_le16s(image + kImageSum) != image_checksum(image, length)) return KR_CHECKSUM;
    // A trial walk: it proves that each item ends inside the image before put_image copies
    // anything.
    ImageItems items(image, length, list, field_count(list));
    while (items.next()) {
    }
    return items.broken() ? int16_t{KR_CHECKSUM} : int16_t{0};
}

int16_t put_image(const uint8_t* image, FIELDDESC* list, IDXFILE* h, int length) {
    // Until this passes, neither the variables nor recid are touched.
    if (int16_t rc = check_image(h, image, length, list); rc != 0) return rc;
    const int count = clear_fields(list);
    h->recid = image[kImageId];
    ImageItems items(image, length, list, count);
    while (items.next()) transfer_field(items.item(), &list[items.field()]);
    return 0;
}

const uint8_t* transfer_field(const uint8_t* item, FIELDDESC* e) {
    const uint8_t* p = item + 2;
    auto* out = static_cast<uint8_t*>(e->fl_value);
    switch (e->fl_type) {
    case 'B': {
        // fl_len goes in as the capacity and comes out as the stored length, so the capacity is
        // saved first. With capacity 10 and 14 bytes stored, 10 are copied, fl_len becomes 14 and
        // the step still passes all 14.
        const int capacity = std::max<int>(e->fl_len, 0);
        const uint16_t len = get_le16(p);
        e->fl_len = static_cast<int16_t>(len);
        p += 2;
        if (out != nullptr && len != 0)
            std::memcpy(out, p, static_cast<size_t>(std::min<int>(len, capacity)));
        return p + len;
    }
    case 'S': {
        const size_t len = std::strlen(reinterpret_cast<const char*>(p));
        if (out != nullptr) {
            if (e->fl_len > 0) {
                const size_t room = static_cast<size_t>(e->fl_len);
                // One byte is kept for the terminator and the rest is zeroed: with fl_len 5,
                // "abcdefg" gives "abcd" and one zero, "ab" gives "ab" and three.
                const size_t n = std::min(len, room - 1);
                std::memcpy(out, p, n);
                std::memset(out + n, 0, room - n);
            } else {
                out[0] = 0;
            }
        }
        return p + len + 1;
    }
    case 'H':
    case 'I':
    case 'L': {
        const FieldValue v = item_value(item, *e);
        if (out != nullptr) std::memcpy(out, v.number, static_cast<size_t>(v.len));
        return p + v.len;
    }
    default:
        return p;
    }
}

// The item has to come from an image already checked, as no real length is known here and
// kMaxImage is the only bound.
const uint8_t* skip_field(const uint8_t* item, const FIELDDESC* e) {
    return item + item_size(item, *e, kMaxImage);
}

int32_t take_record_number(IDXFILE* h) {
    if (h->recreuse == 1 && h->datacount != 0 && cursor_first(h, kReuseKey, nullptr, 0) == 0) {
        // Saved before the delete, which works through the same handle.
        const int32_t number = h->reqrcval;
        // The count follows the entries: it drops only once the entry is gone.
        if (cursor_delete(h, kReuseKey) != 0) return kNoRecord;
        --h->datacount;
        apply_header_rule(h);
        return number;
    }
    // Also reached when the search for a kept number finds none or fails.
    if (next_record_number(h) != 0) return kNoRecord;
    return h->reqrcval;
}

int16_t keep_record_number(IDXFILE* h, int32_t number) {
    if (h->recreuse == 0) return 0;
    // The entry goes in before the count rises, so a failed add leaves datacount as it was.
    int16_t rc = key_dup_add(h, kReuseKey, empty_key(), number, nullptr, 0);
    if (rc == 0) {
        ++h->datacount;
        apply_header_rule(h);
    }
    return rc;
}

int16_t rewrite_image(IDXFILE* h, const FIELDDESC* list, int32_t number) {
    auto* buf = static_cast<uint8_t*>(h->recbuf);
    // This overwrites the old image in the record buffer, which is why data_update copies it
    // beforehand. If the new one does not fit, the stored image is still untouched.
    const int len = build_image(buf, list, h->recid, h->recbuflen);
    if (len < 0) return KR_TRUNCATED;
    return key_change(h, kImageKey, empty_key(), number, buf, static_cast<int16_t>(len));
}

}  // namespace nol

extern "C" {

int16_t BUILDDREC(void* buffer, const FIELDDESC* list, uint8_t id, int16_t size) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::build_image(static_cast<uint8_t*>(buffer), list, id, size));
}

int16_t PUTDREC(const void* image, FIELDDESC* list, IDXFILE* handle, int16_t length) {
    NOL_API_GUARD;
    // put_image stores the id in the handle, so a null one is refused here.
    if (handle == nullptr) return KR_NOTOPEN;
    return nol::put_image(static_cast<const uint8_t*>(image), list, handle, length);
}

const uint8_t* FIELDTRANS(const uint8_t* item, FIELDDESC* entry) {
    NOL_API_GUARD;
    return nol::transfer_field(item, entry);
}

const uint8_t* FLDMOVEUP(const uint8_t* item, const FIELDDESC* entry) {
    NOL_API_GUARD;
    return nol::skip_field(item, entry);
}

int32_t GETNEXTREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::take_record_number(handle);
}

int16_t CPUTREC(IDXFILE* handle, int32_t number) {
    NOL_API_GUARD;
    return nol::keep_record_number(handle, number);
}

int16_t CHGDLIST(IDXFILE* handle, const FIELDDESC* list, int32_t number) {
    NOL_API_GUARD;
    return nol::rewrite_image(handle, list, number);
}

}  // extern "C"
