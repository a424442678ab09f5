#pragma once
// Tests may run as root, whose children read any process's /proc entries whatever it allows, which a
// person's own commands never can. This makes the test process (every thread of it) the unprivileged user
// "nobody" for good, so that it and its children stand where a person's program stands. Call it first in
// a test that runs in a process of its own (as ctest runs each), before the test makes any file.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace brelin::testing {

inline void become_ordinary_user() {
    if (::geteuid() != 0) return;
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    // A change of user leaves the process undumpable; a person's program starts dumpable.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

}  // namespace brelin::testing
