// The network services of the database layer: transaction thresholds, a
// server file's attributes, and the test of a local file's byte locks.
#include "database/network.h"

#include "multiuser/lockbytes.h"
#include "platform/platform.h"
#include "storage/library.h"

namespace nol {
namespace {

constexpr int kConnections = 8;
constexpr uint8_t kNeverStart = 0xFF;
// The probe starts at the first share byte, so bytes that live programs
// hold are passed over until a free one is found.
constexpr int32_t kProbeFirst = KR_SHAREBYTE0;
constexpr int32_t kProbeLast = 1151;

}  // namespace

void NWTTSTHRESH() {
    const int remembered = os::default_connection();
    for (int c = 1; c <= kConnections; ++c) {
        os::set_preferred_connection(c);
        os::tts_set_thresholds(kNeverStart, kNeverStart);
    }
    os::set_preferred_connection(remembered);
}

int16_t DBCHKLOCKING(DBHANDLE* db) {
    IDXFILE* h = &db->dbfile;
    const os::Version v = system_version();
    if (v.major < 3 || (v.major == 3 && v.minor < 10)) return 0;
    if (os::is_remote(h->fd)) return 0;

    const int64_t position = os::seek(h->fd, 0, os::Whence::Current);
    bool works = false;
    for (int32_t offset = kProbeFirst; offset <= kProbeLast; ++offset) {
        if (lock_byte_once(h, offset) != 0) continue;
        // A lock that one holder can take twice keeps nobody out.
        works = lock_byte_once(h, offset) != 0;
        release_byte(h, offset);
        break;
    }
    if (position >= 0) os::seek(h->fd, position, os::Whence::Start);
    return works ? 0 : 1;
}

}  // namespace nol

extern "C" {

int16_t NOVELLSETATTRIBUTES(const char* name, int16_t shareable, int16_t transactional,
                            int16_t indexed, int16_t audited) {
    NOL_API_GUARD;
    if (!name || !nol::os::file_exists(name)) return -1;
    int dos = nol::os::get_attributes(name);
    if (dos < 0) dos = 0;
    int ext = nol::os::get_extended_attributes(name);
    if (ext < 0) ext = 0;

    dos &= ~(KA_READONLY | KA_HIDDEN | KA_SYSTEM | KA_SHAREABLE);
    if (shareable) dos |= KA_SHAREABLE;
    auto put = [&ext](int bits, bool on) { ext = on ? ext | bits : ext & ~bits; };
    put(NET_TRANSACTIONAL, transactional != 0);
    put(NET_INDEXED, indexed != 0);
    put(NET_READAUDIT | NET_WRITEAUDIT, audited != 0);

    nol::os::set_attributes(name, dos);
    return static_cast<int16_t>(nol::os::set_extended_attributes(name, ext));
}

}  // extern "C"
