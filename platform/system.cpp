// File attributes, free space, version, clock, pauses and the file-name
// character set.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "noldb3.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace nol::os {
namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

}  // namespace

// Only read-only has a meaning here: it is the absence of every write
// permission bit. The other attribute bits are accepted and read back 0.
int get_attributes(const char* name) {
    struct stat st;
    if (!name || !*name || ::stat(name, &st) != 0) return -1;
    return (st.st_mode & kWriteBits) ? 0 : KA_READONLY;
}

int set_attributes(const char* name, int attributes) {
    if (!name || !*name || attributes < 0 || attributes > 0xFF) return -1;
    struct stat st;
    if (::stat(name, &st) != 0) return -1;
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & KA_READONLY) ? mode & ~kWriteBits : mode | S_IWUSR;
    if (wanted == mode) return 0;
    return ::chmod(name, wanted) == 0 ? 0 : -1;
}

int64_t free_clusters(const char* path) {
    int64_t clusters;
    if (detail::seam_free_clusters(&clusters)) return clusters;
    if (!path) return -1;
    std::string dir;
    try {
        struct stat st;
        if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            dir = path;
        } else {
            dir = std::filesystem::path(path).parent_path().string();
            if (dir.empty()) dir = ".";
        }
    } catch (...) {
        return -1;
    }
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return -1;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t avail = vfs.f_bavail;
    return avail > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(avail);
}

// A modern system: byte locking, sharing and a direct commit all present.
Version version() {
    Version v;
    if (detail::seam_version(&v)) return v;
    return Version{7, 10};
}

uint32_t tick_count() {
    uint32_t now;
    if (detail::seam_clock(&now)) return now;
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// Linux file names are bytes; there is no second character set.
void to_system_charset(char*) {}

void pause(uint32_t ms) {
    if (detail::seam_pause(ms)) return;
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace nol::os
