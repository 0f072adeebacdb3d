// The man page of the tool names every subcommand the tool has, in its
// synopsis and in its list of commands, and every option of each.
#include <fstream>
#include <iterator>
#include <regex>

#include "tools/tool_fixture.h"

namespace {

using nol::test::Ran;
using nol::test::tool;

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that.
std::string read_text(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the first capture group of every match, in order and with repeats. The strings are
// copies, so they outlive the text and the pattern.
std::vector<std::string> matches(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(ManPage, DescribesEverySubcommandAndOptionOfTheTool) {
    // The path starts from the source directory set at build time, so the test does not depend on
    // where it is run.
    const std::string page = read_text(std::string(NOLDB3_SOURCE_DIR) + "/doc/noldb3.1.scd");
    ASSERT_FALSE(page.empty());
    Ran help = tool({"--help"});
    ASSERT_EQ(help.status, 0) << help;
    // Searching from the heading on keeps indented lines above it out of the list.
    const auto subcommands =
        matches(help.out.substr(help.out.find("Subcommands:")), std::regex("\n  ([a-z]+) "));
    // Guards the loop: a changed help layout that matched nothing would otherwise pass unchecked.
    ASSERT_GE(subcommands.size(), 9u) << help;
    for (const std::string& sub : subcommands) {
        // The asterisks are the page source's bold marks.
        EXPECT_NE(page.find("*noldb3* *" + sub + "*"), std::string::npos) << sub << " synopsis";
        EXPECT_NE(page.find("\n*" + sub + "* "), std::string::npos) << sub << " command";
        Ran sub_help = tool({sub, "--help"});
        ASSERT_EQ(sub_help.status, 0) << sub_help;
        for (const std::string& opt : matches(sub_help.out, std::regex("(--[a-z][a-z-]+)"))) {
            if (opt == "--help") continue;
            EXPECT_NE(page.find("*" + opt + "*"), std::string::npos) << sub << " " << opt;
        }
    }
}

}  // namespace
