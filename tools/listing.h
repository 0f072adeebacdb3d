// One listed entry or item, as dump and find print it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// Where a walk of the file's entries goes.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual void key_number(int) {}  // the first entry of a key number comes next
    virtual void entry(const Listed& e) = 0;
    virtual bool closed() const { return false; }  // true: stop the walk
};

struct WalkOptions {
    std::optional<int> keynum;  // only this key number
    bool items = false;         // one stored item at a time, its pieces joined
    bool images = false;        // key number 29's items joined, whatever `items` says
};

// Every entry (or item) in key order, key number by key number. A key
// number whose walk meets damage is reported on stderr and the walk goes
// on with the next; the result is kExitNo then, else kExitOk.
int walk_entries(IndexFile& f, const WalkOptions& opt, EntrySink& sink);

}  // namespace noltool
