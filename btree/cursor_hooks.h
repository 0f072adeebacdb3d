// Where the cursor records join open and close below them.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// INITCURS: open and create forget all records (the handle's old contents
// are not ours to free). ENDCURS: close frees them. 0.
int16_t init_cursors(IDXFILE* handle);
int16_t end_cursors(IDXFILE* handle);

}  // namespace nol
