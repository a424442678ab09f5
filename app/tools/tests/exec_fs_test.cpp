// read_file, write_file and list_dir on real files: limits, kinds of files that are refused at once, the
// one-step write that keeps the old file when it fails, modes and links, sorting and the entry bound.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/paths.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string got(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ExecFs : public ::testing::Test {
  protected:
    fs::path at(std::string_view name) const { return dir.path() / name; }
    testing::TempDir dir;
};

TEST_F(ExecFs, ReadFileCases) {
    put(at("empty"), "");
    put(at("bin"), std::string("\xFF\x00", 2));
    put(at("ten"), "0123456789");
    ::mkfifo(at("fifo").c_str(), 0600);
    fs::create_directory(at("folder"));
    struct Case {
        fs::path path;
        bool base64;
        std::size_t limit;
        std::string answer;  // the JSON, or the error text
    } cases[] = {
        {at("empty"), false, 10, R"({"content":"","path":"P","size":0})"},
        {at("empty"), true, 10, R"({"content":"","path":"P","size":0})"},
        {at("bin"), true, 10, R"({"content":"/wA=","path":"P","size":2})"},
        {at("bin"), false, 10, "{\"content\":\"\xEF\xBF\xBD\\u0000\",\"path\":\"P\",\"size\":2}"},
        {at("ten"), false, 10, R"({"content":"0123456789","path":"P","size":10})"},
        {at("ten"), false, 9, "File is too large (10 bytes)."},
        {at("missing"), false, 10, "No such file or directory (os error 2)"},
        {at("folder"), false, 10, "Is a directory (os error 21)"},
        // Answered at once: nothing waits for a writer or reads without end.
        {at("fifo"), false, 10, "That is not a file."},
        {"/dev/zero", false, 10, "That is not a file."},
    };
    for (const auto& c : cases) {
        auto answer = read_computer_file(c.path, c.base64, c.limit);
        std::string text = answer ? answer->dump() : answer.error();
        if (answer) {
            EXPECT_EQ((*answer)["path"], c.path.string());
            text.replace(text.find(c.path.string()), c.path.string().size(), "P");
        }
        EXPECT_EQ(text, c.answer) << c.path;
    }
}

TEST_F(ExecFs, ReadFileLimitEdge) {
    // A sparse file: the size is what counts.
    for (auto [size, ok] :
         {std::pair{std::size_t(20'971'520), true}, std::pair{std::size_t(20'971'521), false}}) {
        fs::path path = at("big" + std::to_string(size));
        put(path, "");
        fs::resize_file(path, size);
        auto answer = read_computer_file(path, true);
        if (ok) {
            EXPECT_EQ(answer.value()["size"], size);
        } else {
            EXPECT_EQ(answer.error(), "File is too large (20971521 bytes).");
        }
    }
    // A file whose size the system does not know ahead is still held to the limit, with what it then holds.
    auto grown = read_computer_file("/proc/cpuinfo", false, 16);
    ASSERT_FALSE(grown);
    EXPECT_TRUE(grown.error().starts_with("File is too large (")) << grown.error();
}

TEST_F(ExecFs, WriteFileMakesFoldersAndCountsBytes) {
    EXPECT_EQ(write_computer_file(at("new/sub/e.txt"), "é").value()["bytes"], 2);
    EXPECT_EQ(got(at("new/sub/e.txt")), "é");
    EXPECT_EQ(write_computer_file(at("empty.txt"), "").value().dump(),
              fmt::format(R"({{"bytes":0,"path":"{}"}})", at("empty.txt").string()));
    EXPECT_TRUE(fs::exists(at("empty.txt")));
    fs::create_directory(at("folder"));
    EXPECT_EQ(write_computer_file(at("folder"), "x").error(), "Is a directory (os error 21)");
    ::mkfifo(at("fifo").c_str(), 0600);
    EXPECT_EQ(write_computer_file(at("fifo"), "x").error(), "That is not a file.");
}

TEST_F(ExecFs, WriteFileKeepsModeAndWritesThroughLinks) {
    put(at("kept.txt"), "old");
    fs::permissions(at("kept.txt"), fs::perms(0640));
    ASSERT_TRUE(write_computer_file(at("kept.txt"), "new"));
    EXPECT_EQ(got(at("kept.txt")), "new");
    EXPECT_EQ(static_cast<int>(fs::status(at("kept.txt")).permissions()), 0640);

    put(at("target.txt"), "old");
    fs::create_symlink(at("target.txt"), at("link.txt"));
    ASSERT_TRUE(write_computer_file(at("link.txt"), "through"));
    EXPECT_TRUE(fs::is_symlink(at("link.txt")));
    EXPECT_EQ(got(at("target.txt")), "through");
}

TEST_F(ExecFs, FailedWriteKeepsTheOldFile) {
    put(at("keep.txt"), "the old content");
    // The file-size limit makes the write fail midway, as a full disk would.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &small);
    auto answer = write_computer_file(at("keep.txt"), std::string(100, 'n'));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &before, nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "File too large (os error 27)");
    EXPECT_EQ(got(at("keep.txt")), "the old content");
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left
}

TEST_F(ExecFs, ListDirSortsAndBounds) {
    for (const char* name : {"b", "A", "a"}) put(at("three") / name, "xy");
    fs::create_directory(at("three/dir"));
    fs::create_directory_symlink(at("three/dir"), at("three/link"));
    const Json listed = list_computer_dir(at("three")).value();
    std::vector<std::string> names;
    for (const Json& entry : listed["entries"]) names.push_back(entry["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "dir", "link"}));
    EXPECT_EQ(listed["entries"][0].dump(), R"({"is_dir":false,"name":"A","size":2})");
    EXPECT_EQ(listed["entries"][3]["is_dir"], true);
    EXPECT_EQ(listed["entries"][4]["is_dir"], false);  // a link to a folder is no folder

    fs::create_directory(at("many"));
    for (int i = 0; i < 2500; ++i) put(at("many") / fmt::format("f{:04}", i), "");
    const Json many = list_computer_dir(at("many")).value();
    ASSERT_EQ(many["entries"].size(), 2000u);
    EXPECT_TRUE(std::is_sorted(many["entries"].begin(), many["entries"].end(),
                               [](const Json& a, const Json& b) { return a["name"] < b["name"]; }));

    fs::create_directory(at("none"));
    EXPECT_EQ(list_computer_dir(at("none")).value()["entries"], Json::array());
    EXPECT_EQ(list_computer_dir(at("nowhere")).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(list_computer_dir(at("three/a")).error(), "Not a directory (os error 20)");
}

TEST(Base64Content, TrimmedAndStrict) {
    EXPECT_EQ(decode_base64_content(" /wA=\n").value(), std::string("\xFF\x00", 2));
    EXPECT_EQ(decode_base64_content("/w A=").error(), "Invalid symbol 32, offset 2.");
    EXPECT_EQ(decode_base64_content("/wA").error(), "Invalid input length.");
    EXPECT_EQ(base64_text(std::string("\xFF\x00", 2)), "/wA=");
}

// The path was checked when the card was made; a link swapped in since into a process's entries in /proc
// (here: made only now) is refused where the file is opened, for every read by path.
TEST_F(ExecFs, AReadThatLandsInAProcesssEntriesIsRefusedWhenOpened) {
    const std::string parent = std::to_string(::getppid());
    fs::create_symlink("/proc/" + parent + "/environ", at("environ"));
    fs::create_symlink("/proc/self/task/" + std::to_string(::gettid()) + "/environ", at("task"));
    fs::create_directory_symlink("/proc/self/fd", at("fds"));
    const std::string refused(kProcessEntryRefusal);
    for (const char* name : {"environ", "task"}) {
        auto read = read_computer_file(at(name), false);
        ASSERT_FALSE(read) << name << ": " << read.value().dump();
        EXPECT_EQ(read.error(), refused) << name;
    }
    EXPECT_EQ(list_computer_dir(at("fds")).error(), refused);
    // The rest of /proc is read as before.
    EXPECT_TRUE(read_computer_file("/proc/cpuinfo", false));
}

}  // namespace
}  // namespace brelin
