// The network services as the database layer uses them, and the test of a
// local file's byte locks.
#pragma once

#include <noldb3.h>

namespace nol {

// Sets the transaction thresholds of connections 1..8 to their maximum,
// so that the library's own byte locks never start a transaction, and
// makes the default connection the preferred one again.
void NWTTSTHRESH();

// 1 when the database file is local and its byte locks are not shown to
// work, 0 otherwise (also on a network drive and on systems before 3.10).
int16_t DBCHKLOCKING(DBHANDLE* db);

}  // namespace nol
