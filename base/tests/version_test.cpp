#include "base/tests/build_paths.hpp"
#include "base/version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace brelin {
namespace {

// The version comes from the build's project version: the two cannot drift apart.
TEST(Version, IsTheProjectVersionOfTheBuild) {
    std::ifstream in(build_paths::source_dir().string() + "/CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string cmake = text.str();
    ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(Brelin VERSION ([0-9.]+))")));
    EXPECT_EQ(kAppVersion, match[1].str());
    EXPECT_TRUE(std::regex_match(std::string(kAppVersion), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
}

}  // namespace
}  // namespace brelin
