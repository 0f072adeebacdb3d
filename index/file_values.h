// What the header values' setters share with other layers that keep
// values in the header.
#pragma once

#include <noldb3.h>

namespace nol {

// Every setter's last step: the header goes out now in write-back modes
// 1..3, else it is only marked for the next flush, close or bracket end. A
// failed write leaves it marked, so it is tried again.
int16_t apply_header_rule(IDXFILE* h);

}  // namespace nol
