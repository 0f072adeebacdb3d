// Putting a rebuilt file in the place of the old one: the temporary name,
// a left-over temporary file, and a replacement that happens whole or not
// at all.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "index/maintenance.h"
#include "platform/child.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TempName, TheExtensionAfterTheLastSlashBecomesDollars) {
    // Only a dot in the last path component starts an extension: the one in "/data.dir/ORDERS"
    // stays and .$$$ is appended, while "a/b.c.d" loses just ".d". An empty result means that no
    // temporary name can be given.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/ORDERS.DB", "/data/ORDERS.$$$"},
        {"/data.dir/ORDERS", "/data.dir/ORDERS.$$$"},
        {"a/b.c.d", "a/b.c.$$$"},
        {"plain", "plain.$$$"},
        {"x.$$$", ""},  // its own temporary name
        {"", ""},
    };
    for (const auto& [name, temp] : cases) EXPECT_EQ(nol::temp_name_for(name), temp) << name;
}

class Replace : public nol::test::TempDir {
protected:
    // Both files exist before each test and differ in contents, so reading the target tells
    // whether the replacement happened.
    void SetUp() override {
        TempDir::SetUp();
        target_ = path("file.idx");
        temp_ = nol::temp_name_for(target_);
        write(target_, "old contents");
        write(temp_, "new contents");
    }
    static void write(const std::string& p, const std::string& s) {
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // the file closed before the caller goes on.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
    }
    static std::string contents(const std::string& p) {
        const Bytes b = nol::test::read_file(p);
        return std::string(b.begin(), b.end());
    }
    std::string target_, temp_;
};

TEST_F(Replace, ACheckedFileTakesThePlaceOfTheOldOne) {
    const nol::FileStamp before = nol::stamp_of(target_);
    EXPECT_EQ(nol::replace_file(target_, temp_, [] { return int16_t{0}; }, &before), 0);
    EXPECT_EQ(contents(target_), "new contents");
    EXPECT_FALSE(std::filesystem::exists(temp_));
}

TEST_F(Replace, AFailedCheckAChangedOrBusyFileLeaveBothAsTheyWere) {
    EXPECT_EQ(nol::replace_file(target_, temp_, [] { return int16_t{KR_DAMAGED}; }), KR_DAMAGED);

    const nol::FileStamp before = nol::stamp_of(target_);
    // The text grows from 12 to 26 bytes, so the file differs from its stamped state in size too,
    // even if both writes fall in one clock tick.
    write(target_, "old contents, and a change");
    EXPECT_EQ(nol::replace_file(target_, temp_, {}, &before), KR_BUSY);

    IDXFILE other{};
    ASSERT_GE(MSHROPEN(&other, target_.c_str(), 2), 0);  // another program has it open
    // No stamp is passed here, so the refusal comes from the open handle and not from the change
    // made above.
    EXPECT_EQ(nol::replace_file(target_, temp_, {}), KR_OLDFILE);
    MSHRCLOSE(&other);

    EXPECT_EQ(contents(target_), "old contents, and a change");
    EXPECT_EQ(contents(temp_), "new contents");
}

TEST_F(Replace, ALeftOverTemporaryFileIsRemovedUnlessItCannotBe) {
    EXPECT_EQ(nol::clear_temp_file(temp_), 0);
    EXPECT_FALSE(std::filesystem::exists(temp_));
    // With the file already gone the call still returns 0.
    EXPECT_EQ(nol::clear_temp_file(temp_), 0);
    write(temp_, "read only");
    ASSERT_EQ(::chmod(temp_.c_str(), 0444), 0);
    // POSIX lets a read-only file be unlinked from a writable directory, so this refusal has to
    // come from clear_temp_file itself.
    EXPECT_EQ(nol::clear_temp_file(temp_), KR_NEWFILE);
    EXPECT_EQ(contents(temp_), "read only");
    ::chmod(temp_.c_str(), 0644);
}

}  // namespace
