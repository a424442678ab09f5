// The secret variables are taken out of the environment at start: what this process starts afterwards, by any
// route (a library's system(), an inherited environ), holds none of them, and this process's own start-up
// block in /proc no longer shows their values; they are still read through the module.
#include "base/secret_variables.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brelin {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every secret variable the program knows, a custom provider's among them, each with a value of its own.
std::vector<std::pair<std::string, std::string>> secrets() {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view name : kSecretVariables)
        out.emplace_back(std::string(name), "taken-secret-" + std::string(name));
    out.emplace_back("MOXALT_LAB_API_KEY", "taken-secret-lab");
    return out;
}

TEST(SecretVariables, NamesThatHoldSecrets) {
    for (std::string_view name : kSecretVariables) EXPECT_TRUE(is_secret_variable(name)) << name;
    EXPECT_TRUE(is_secret_variable("MOXALT_LAB_API_KEY"));
    for (std::string_view name : {"MOXALT_HOME", "MOXALT_NO_KEYCHAIN", "PATH", "HOME", "OPENAI_BASE_URL"})
        EXPECT_FALSE(is_secret_variable(name)) << name;
}

TEST(SecretVariables, TakenAtStartTheyReachNoChildAndLeaveNoTrace) {
    // Not replaced where already set: the run below starts the test again, and must keep the strings of its
    // start-up block, as the program's start finds them.
    for (const auto& [name, value] : secrets()) ::setenv(name.c_str(), value.c_str(), 0);
    ::setenv("BRELIN_PLAIN", "kept", 0);
    // A fresh run of the test binary: its start-up block holds the variables, as the program's does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            take_secret_variables();
            bool sound = true;
            auto fail = [&sound](const std::string& what) {
                std::fprintf(stderr, "%s\n", what.c_str());
                sound = false;
            };
            for (const auto& [name, value] : secrets()) {
                if (std::getenv(name.c_str()) != nullptr) fail(name + " is still in the environment");
                if (secret_variable(name) != value) fail(name + " cannot be read any more");
            }
            if (taken_secret_variables().size() != secrets().size()) fail("not every variable was taken");
            const std::string own = read_all("/proc/self/environ");
            if (own.find("BRELIN_PLAIN=kept") == std::string::npos) fail("the block was not read");
            // A child started as a library starts one: with this process's environment.
            const std::string file = ::testing::TempDir() + "/secret-child-" + std::to_string(::getpid());
            if (std::system(("cat /proc/self/environ > " + file + "; env >> " + file).c_str()) != 0)
                fail("the child did not run");
            const std::string child = read_all(file);
            std::remove(file.c_str());
            if (child.find("BRELIN_PLAIN=kept") == std::string::npos) fail("the child got no environment");
            for (const auto& [name, value] : secrets()) {
                if (own.find(value) != std::string::npos) fail(name + "'s value stays in /proc/self/environ");
                if (child.find(value) != std::string::npos) fail(name + " reached a child");
            }
            std::_Exit(sound ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelin
