#include "store/client_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "base/version.hpp"

namespace brelin {
namespace {

TEST(ClientInfo, FirstRecordStays) {
    // One process-wide cell: this is the only test that sets it.
    EXPECT_EQ(client_info(), std::nullopt);
    set_client_info(platform_text());
    set_client_info("windows x86_64");
    auto info = client_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, kAppVersion);
    EXPECT_EQ(info->os, platform_text());
}

TEST(ClientInfo, PlatformIsLinuxAndTheMachine) {
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_EQ(platform_text(), std::string("linux ") + name.machine);
}

}  // namespace
}  // namespace brelin
