// Fuzz target over the C interface. The input is an index file as found on
// disk; it is opened, every key number walked both ways, searched, added
// to and deleted from, closed, opened again and walked again, in both open
// modes and with no, one and many cache buffers. No call may crash, hang
// or return anything but a status code; no walk may run longer than the
// file has entries and node slots; a close always leaves the handle closed.
#include <noldb3.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace {

constexpr int kMaxEntries = 144;  // entries a node can hold
constexpr int kKeyTypeAt = 604;   // key types in the header

// A segmented key's segments: a string and a long.
const SEGDESC kSegments[] = {{KT_STRING, 1, 0, 0, {}}, {KT_LONG, 2, 0, 0, {}}, {31, 0, 0, 0, {}}};

uint8_t g_data[32767];
uint8_t g_key[256];

// The key descriptions the file's header asks for, so that the open is not
// refused for want of them.
void describe_keys(const uint8_t* data, size_t size, bool segments, KEYDESC (&list)[31]) {
    int n = 0;
    for (int k = 1; k <= KR_MAXKEYNUM && kKeyTypeAt + k < static_cast<int>(size); ++k) {
        uint8_t type = data[kKeyTypeAt + k];
        if (type == 0 || type > 20) continue;
        list[n++] = {static_cast<uint8_t>(k), type,
                     segments && type == KT_SEGMENTED ? kSegments : nullptr};
    }
    list[n] = {0, 0, nullptr};
}

// Moves from the first (or last) entry of key number k until a move
// fails; a damaged item or a short buffer still moves on.
void walk(IDXFILE* h, int16_t k, bool forward, int16_t size, const fuzz::ScratchFile& f) {
    const long bound = f.slots() * (kMaxEntries + 1) + 2;
    int16_t rc = fuzz::known(forward ? CFIRST(h, k, g_data, size) : CLAST(h, k, g_data, size),
                             forward ? "CFIRST" : "CLAST");
    for (long steps = 0; rc == 0 || rc == KR_PIECEORDER || rc == KR_TRUNCATED; ++steps) {
        if (steps > bound) fuzz::fault(forward ? "CNEXT does not end" : "CPREV does not end", k);
        rc = fuzz::known(forward ? CNEXT(h, k, g_data, size) : CPREV(h, k, g_data, size),
                         forward ? "CNEXT" : "CPREV");
    }
}

void walk_all(IDXFILE* h, int16_t size, const fuzz::ScratchFile& f) {
    for (int16_t k = 1; k <= KR_LOCKKEY; ++k) {
        walk(h, k, true, size, f);
        walk(h, k, false, size, f);
    }
}

void change(IDXFILE* h, int16_t size) {
    static const int16_t kLengths[] = {0, 100, 600};
    g_key[0] = 2;
    g_key[1] = 'f';
    g_key[2] = 'z';
    for (int16_t k : {int16_t{1}, int16_t{2}, int16_t{8}, int16_t{KR_LOCKKEY}}) {
        for (int16_t len : kLengths) {
            fuzz::known(CDUPADD(h, k, g_key, len, g_data, len), "CDUPADD");
            fuzz::known(CUNQADD(h, k, g_key, 7, g_data, len), "CUNQADD");
        }
        fuzz::known(CFIND(h, k, g_key, 0, g_data, size), "CFIND");
        fuzz::known(CGETCUR(h, k, g_data, size), "CGETCUR");
        fuzz::known(CCHANGE(h, k, g_key, 100, g_data, 300), "CCHANGE");
        fuzz::known(CSAVE(h, k, g_key, 5, g_data, 10), "CSAVE");
        fuzz::known(CDELETE(h, k, g_key, 0), "CDELETE");
        if (fuzz::known(CFIRST(h, k, g_data, size), "CFIRST") == 0) {
            fuzz::known(CCHGCUR(h, k, g_data, 20), "CCHGCUR");
            fuzz::known(CDELCUR(h, k), "CDELCUR");
        }
        if (fuzz::known(CLAST(h, k, g_data, size), "CLAST") == 0)
            fuzz::known(CDELCUR(h, k), "CDELCUR");
    }
}

void close(IDXFILE* h) {
    fuzz::known(MCLOSE(h), "MCLOSE");
    if (CHECKPSP(h) == 'O') fuzz::fault("MCLOSE left the handle open", h->status);
}

struct Pass {
    int16_t buffers;
    char mode;
    int16_t size;  // of the caller's data buffer
};

void run(const uint8_t* data, size_t size, const Pass& p, const fuzz::ScratchFile& f) {
    f.write(data, size);
    if (fuzz::known(KRBUFNUM(p.buffers), "KRBUFNUM") != 0)
        fuzz::fault("cache buffers still owned", p.buffers);
    KEYDESC list[31];
    describe_keys(data, size, p.mode == 'S', list);
    IDXFILE h{};
    if (fuzz::known(BOPEN(&h, f.name(), p.mode, 2, list), "BOPEN") != 0) {
        if (CHECKPSP(&h) == 'O') fuzz::fault("a failed open left the handle open", 0);
        return;
    }
    walk_all(&h, p.size, f);
    change(&h, p.size);
    close(&h);
    if (fuzz::known(BOPEN(&h, f.name(), p.mode, 2, list), "BOPEN again") != 0) return;
    walk_all(&h, p.size, f);
    close(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchFile file;
    static const Pass kPasses[] = {
        {0, 'E', sizeof g_data}, {1, 'S', 300}, {16, 'E', 300}, {16, 'S', sizeof g_data}};
    for (const Pass& p : kPasses) run(data, size, p, file);
    return 0;
}
