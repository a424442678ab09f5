#include "base/fd_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace brelin {
namespace {

TEST(WriteAllFd, WritesEveryByteThroughAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string text(200000, 'x');  // more than a pipe holds, so the writes wait for the reader
    std::string read_back;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, n);
    });
    EXPECT_EQ(write_all_fd(ends[1], text), 0);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(read_back, text);
}

TEST(WriteAllFd, AnswersTheErrnoOfTheFailedWrite) {
    EXPECT_EQ(write_all_fd(-1, "x"), EBADF);
    EXPECT_EQ(write_all_fd(-1, ""), 0);  // nothing to write, nothing tried
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace brelin
