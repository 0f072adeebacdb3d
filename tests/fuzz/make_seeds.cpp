// Writes the seed inputs of the fuzz targets: small index files of every
// shape the library makes (empty, one and several levels, items of many
// pieces, both byte orders, freed nodes, lock entries), one file each in
// the directory given.
#include <noldb3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const SEGDESC kSegments[] = {{KT_STRING, 1, 0, 0, {}}, {KT_LONG, 2, 0, 0, {}}, {31, 0, 0, 0, {}}};
const KEYDESC kKeys[] = {{1, KT_STRING, nullptr},   {2, KT_LONG, nullptr},
                         {3, KT_COUNTED, nullptr},  {8, KT_SEGMENTED, kSegments},
                         {16, KT_CUSTOM0, nullptr}, {0, 0, nullptr}};

uint8_t g_data[4000];

bool check(int16_t rc, const char* what) {
    if (rc >= 0) return true;
    std::fprintf(stderr, "make_seeds: %s failed with %d\n", what, rc);
    return false;
}

struct Shape {
    const char* name;
    int16_t byteorder;
    int items;      // under key numbers 1 and 2
    int maxdata;    // data bytes of the largest item
    bool free_some; // delete with node removal, so nodes go to the free list
    bool locks;     // entries under key number 30
};

bool make(const std::string& dir, const Shape& s) {
    const std::string name = dir + "/" + s.name;
    std::remove(name.c_str());
    IDXFILE h{};
    if (!check(BCREATE(&h, name.c_str(), 'E', s.byteorder, kKeys), "BCREATE")) return false;
    for (int i = 0; i < s.items; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d", (i * 37) % 1000);
        const int len = s.maxdata > 0 ? (i * 131) % (s.maxdata + 1) : 0;
        for (int j = 0; j < len; ++j) g_data[j] = static_cast<uint8_t>(i + j);
        if (!check(CDUPADD(&h, 1, key, i, g_data, static_cast<int16_t>(len)), "CDUPADD")) return false;
        int32_t lkey = i * 7;
        if (!check(CDUPADD(&h, 2, &lkey, i, g_data, static_cast<int16_t>(len % 50)), "CDUPADD"))
            return false;
        uint8_t ckey[8] = {3, 'c', static_cast<uint8_t>('a' + i % 26), 'x'};
        if (i % 5 == 0 && !check(CDUPADD(&h, 3, ckey, i, nullptr, 0), "CDUPADD")) return false;
        uint8_t skey[16] = {6, 'a', static_cast<uint8_t>(i), 0, 0, 0, 0};
        std::memcpy(skey + 3, &i, 4);
        if (i % 7 == 0 && !check(CDUPADD(&h, 8, skey, i, g_data, 5), "CDUPADD")) return false;
    }
    if (s.free_some) {
        h.dbmode = 1;
        for (int i = 0; i < s.items; i += 2) {
            char key[16];
            std::snprintf(key, sizeof key, "k%04d", (i * 37) % 1000);
            CDELETE(&h, 1, key, i);
        }
        h.dbmode = 0;
    }
    if (s.locks) {
        for (int i = 0; i < 6; ++i) {
            uint8_t key[256] = {2, 's', static_cast<uint8_t>('0' + i)};
            if (!check(CDUPADD(&h, KR_LOCKKEY, key, i, nullptr, 0), "CDUPADD")) return false;
        }
    }
    return check(MCLOSE(&h), "MCLOSE");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    static const Shape kShapes[] = {
        {"empty.idx", 1, 0, 0, false, false},       {"small.idx", 1, 12, 30, false, true},
        {"pieces.idx", 1, 40, 1500, false, false},  {"levels.idx", 1, 400, 60, false, false},
        {"high.idx", 2, 120, 400, false, true},     {"freed.idx", 1, 300, 40, true, false},
    };
    for (const Shape& s : kShapes)
        if (!make(argv[1], s)) return 1;
    return 0;
}
