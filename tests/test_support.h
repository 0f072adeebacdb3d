// Shared helpers of the test programs: scratch files and seam reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "platform/seam.h"
#include "storage/nodecache.h"

namespace nol::test {

// A scratch directory per test, removed afterwards; the seam is reset on
// both ends so that one test's faults never reach the next.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        nol::os::seam::reset();
        const char* base = std::getenv("NOLDB3_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = std::string(info->test_suite_name()) + "." + info->name() + "." +
                           std::to_string(::getpid());
        for (char& c : leaf)
            if (c == '/') c = '_';  // parameterised test names hold slashes
        dir_ = root / leaf;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        nol::os::seam::reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// A scratch directory on a network volume that two mounts show, each
// standing for one machine (NOLDB3_NETFS="first:second", as
// scripts/netfs.sh up prints). Without the variable the test is skipped,
// saying so; with it, a mount that cannot be used fails the test.
class NetDir : public ::testing::Test {
protected:
    void SetUp() override {
        nol::os::seam::reset();
        const char* mounts = std::getenv("NOLDB3_NETFS");
        if (!mounts || !*mounts) GTEST_SKIP() << "no network volume: NOLDB3_NETFS is not set (scripts/netfs.sh up)";
        std::string both = mounts;
        size_t colon = both.find(':');
        ASSERT_NE(colon, std::string::npos) << "NOLDB3_NETFS wants two mounts: " << both;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        leaf_ = std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(::getpid());
        mount_[0] = both.substr(0, colon);
        mount_[1] = both.substr(colon + 1);
        std::filesystem::remove_all(mount_[0] / leaf_);
        ASSERT_TRUE(std::filesystem::create_directories(mount_[0] / leaf_)) << mount_[0];
        ASSERT_TRUE(std::filesystem::is_directory(mount_[1] / leaf_))
            << "the second mount does not show the first's directory: " << mount_[1];
    }
    void TearDown() override {
        nol::os::seam::reset();
        std::error_code ec;
        if (!leaf_.empty()) std::filesystem::remove_all(mount_[0] / leaf_, ec);
    }
    // One file as seen through mount 0 or 1.
    std::string path(int mount, const std::string& name) const {
        return (mount_[mount] / leaf_ / name).string();
    }

    std::filesystem::path mount_[2];
    std::string leaf_;
};

// The cache list as a handle sees it, most recent first: its node number
// (-1 for a buffer of no or another owner) and dirty mark, buffer by buffer.
inline std::vector<std::pair<int32_t, int16_t>> cache_order(const IDXFILE* h) {
    std::vector<std::pair<int32_t, int16_t>> out;
    for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
        out.emplace_back(b->bcbowner == h ? b->bcbnode : -1, b->bcbdirty);
    return out;
}

// Two runs that must agree step by step; `step` names a step in a failure.
template <class Snapshot>
void expect_same_runs(const std::vector<Snapshot>& got, const std::vector<Snapshot>& want,
                      const char* step) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << step << " " << i;
}

// The whole content of a file.
inline std::vector<uint8_t> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether this process has the file mapped (reads of block 0 through the
// mapping of its first pages).
// Bytes of the file `name` that this process has mapped (0: none).
inline uint64_t mapped_bytes(const std::string& name) {
    const std::string full = std::filesystem::weakly_canonical(name).string();
    std::ifstream maps("/proc/self/maps");
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < full.size() || line.compare(line.size() - full.size(), full.size(), full) != 0)
            continue;
        const size_t dash = line.find('-');
        total += std::stoull(line.substr(dash + 1), nullptr, 16) - std::stoull(line.substr(0, dash), nullptr, 16);
    }
    return total;
}

inline bool mapped_here(const std::string& name) { return mapped_bytes(name) > 0; }

}  // namespace nol::test
