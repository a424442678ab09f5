#pragma once
// Tests may run as root, whose children read any process's /proc entries whatever it allows, which a
// person's own commands never can. `as_ordinary_user` runs a test's body in a process of its own made the
// unprivileged user "nobody" for good, so that it and its children stand where a person's program stands,
// while the test binary keeps its rights for the tests after it.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

// Runs `body` in a fresh run of the test binary (so no thread of this one is copied) that first becomes
// "nobody"; a failure in it fails the test, with its messages in the test's output.
template <class Body>
void as_ordinary_user(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            become_ordinary_user();
            if (!::testing::Test::HasFatalFailure()) body();
            // The child's own report is not shown; its failures go to standard error, which the test prints.
            const ::testing::TestResult& result =
                *::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result.total_part_count(); ++i)
                std::fprintf(stderr, "%s:%d: %s\n", result.GetTestPartResult(i).file_name(),
                             result.GetTestPartResult(i).line_number(),
                             result.GetTestPartResult(i).message());
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace brelin::testing
