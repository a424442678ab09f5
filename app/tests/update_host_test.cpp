// The updater's real child starts: the package tool run and waited for, and the installer started in a
// session of its own; neither gets a descriptor of the program that was opened without close-on-exec.
#include "app/updates/update_host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UpdateHostStarts : public ::testing::Test {
  protected:
    void SetUp() override {
        stray_path_ = dir_.path() / "stray-descriptor-file";
        std::ofstream(stray_path_) << "x";
        stray_ = ::open(stray_path_.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
        // Descriptors 0 to 2 are the standard streams, which a child is meant to have. A number of
        // 3 or more makes this a real stray, and a failed open (-1) stops the test here too.
        ASSERT_GE(stray_, 3);
    }
    void TearDown() override { ::close(stray_); }

    testing::TempDir dir_;
    fs::path stray_path_;
    int stray_ = -1;
};

TEST_F(UpdateHostStarts, ThePackageToolIsWaitedForAndSeesNoneOfOurDescriptors) {
    const fs::path listing = dir_.path() / "listing";
    // The `ls` started by the shell lists its own descriptors, so one leaked to the shell would be
    // passed on and show up. The `exit 3` must come back as the result.
    EXPECT_EQ(run_and_wait({"sh", "-c", "LC_ALL=C ls -l /proc/self/fd/ > " + listing.string() + "; exit 3"}),
              3);
    const std::string fds = read_text(listing);
    // Finding the redirected output first proves the listing was written and names its targets.
    // Without it, the absence checked next would also hold for an empty file.
    EXPECT_NE(fds.find(" 1 -> " + listing.string()), std::string::npos) << fds;
    EXPECT_EQ(fds.find("stray-descriptor-file"), std::string::npos) << fds;
    // A child ended by a signal is reported as 128 plus the signal number, here 137. A tool that
    // cannot be started gives no exit code at all.
    EXPECT_EQ(run_and_wait({"sh", "-c", "kill -9 $$"}), 128 + 9);
    EXPECT_FALSE(run_and_wait({"no-such-package-tool"}));
}

TEST_F(UpdateHostStarts, TheInstallerRunsInASessionOfItsOwn) {
    const fs::path out = dir_.path() / "out";
    const fs::path script = dir_.path() / "installer";
    // Field 6 of the stat file is the session id. The ids go to a ".tmp" file that is then
    // renamed, so once `out` exists it is complete, and the ".fds" listing before it is too.
    std::ofstream(script) << "#!/bin/sh\nLC_ALL=C ls -l /proc/self/fd/ > " << out.string() << ".fds\n"
                          << "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " << out.string() << ".tmp\n"
                          << "mv " << out.string() << ".tmp " << out.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    UpdateHost host;
    ASSERT_TRUE(host.start_detached(script, {}));
    // Waits at most 500 times 10 ms, about five seconds. After a timeout `out` reads as empty and
    // the check on `pid` ends the test.
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream ids(read_text(out));
    std::string pid, session;
    ids >> pid >> session;
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid, session) << "the installer leads a session of its own";
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_EQ(read_text(out.string() + ".fds").find("stray-descriptor-file"), std::string::npos);
    EXPECT_FALSE(host.start_detached(dir_.path() / "missing", {}));
}

}  // namespace
}  // namespace brelin
