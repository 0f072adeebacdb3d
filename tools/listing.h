// One listed entry or item, as dump and find print it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/indexfile.h"
#include "tools/keytext.h"

namespace noltool {

struct Listed {
    int keynum = 0;
    unsigned type = 0;
    const std::vector<SEGDESC>* segs = nullptr;
    Bytes key;
    int32_t rcval = 0;
    int dbyte = 0;        // an entry's data byte: piece number, bit 7 the last piece
    int pieces = 0;       // an item: how many entries it took; 0 for an entry
    bool broken = false;  // an item whose pieces are not numbered 0, 1, 2, ...
    Bytes data;
};

// The handle's current entry (after FINDKEY, NEXTKEY or a key call), with
// the key measured by `keynum`'s type and the data that entry holds.
Listed current_entry(IndexFile& file, int keynum);

std::string listed_text(const Listed& e);
nlohmann::json listed_json(const Listed& e);

}  // namespace noltool
