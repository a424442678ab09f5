/*
 * Checks the file helpers on the real file system: descriptors, bounded reads, atomic writes,
 * copies set aside, new files and private folders. Tests that touch the disk run in a fixture with
 * a folder of its own and a fixed umask, so modes can be compared exactly and a listing shows what
 * was left behind. The fixture writes and reads through standard streams rather than the functions
 * under test, so an error in those can't cancel itself out. Many tests run in steps, where each
 * step starts from the files the one before it left.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using Kind = FileError::Kind;

// A fresh folder under the system's temporary folder, removed at the end; the umask is 022 meanwhile.
class Files : public ::testing::Test {
  protected:
    // The umask belongs to the whole process, so the old one is kept for the destructor to put
    // back. Without a fixed one, the modes expected below would depend on who runs the tests.
    Files() : dir_(fs::temp_directory_path() / new_moxalt_id()), old_umask_(::umask(022)) {
        fs::create_directories(dir_);
    }
    ~Files() override {
        ::umask(old_umask_);
        // With an error code remove_all reports a failure there instead of throwing out of a
        // destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path at(std::string_view name) const { return dir_ / name; }

    // Replaces the content of a file that exists but keeps its mode and inode, and follows links.
    // The stream is closed at the end of the statement, so the next step sees the whole text.
    static void put(const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that can't be opened also reads as "", so where an empty file is expected, something
    // else must show that it exists, as mode_of does.
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // lstat gives a link's own mode, not its target's. The mask drops the file type and keeps the
    // permission bits with setuid, setgid and sticky.
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Every entry of the folder by name (a temporary file left behind shows up here).
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    mode_t old_umask_;
};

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
    // The reader stops at the end of file, which comes once the write end is closed. Joining
    // before that close would wait forever.
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(read_back, text);
}

TEST(WriteAllFd, AnswersTheErrnoOfTheFailedWrite) {
    EXPECT_EQ(write_all_fd(-1, "x"), EBADF);
    EXPECT_EQ(write_all_fd(-1, ""), 0);  // nothing to write, nothing tried
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

// Tells whether the number is in use, not by whom, so a check for a closed descriptor must come
// before anything else is opened and gets the same number.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdOwner, ClosesOnceAndHandsOver) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        UniqueFd a(ends[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), ends[0]);
        UniqueFd c;
        // Both move construction and move assignment have run by the brace, where `c` alone should
        // hold the descriptor: open just before it, closed just after.
        c = std::move(b);
        EXPECT_TRUE(is_open(ends[0]));
    }
    EXPECT_FALSE(is_open(ends[0]));

    UniqueFd w(ends[1]);
    // release gives the number up without closing it, so the test owns `raw` until reset hands it
    // back.
    const int raw = w.release();
    EXPECT_FALSE(w);
    EXPECT_TRUE(is_open(raw));
    w.reset(raw);
    EXPECT_EQ(w.close(), 0);
    EXPECT_FALSE(w);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(w.close(), 0);  // nothing held, nothing closed
}

TEST(FileErrorText, NamesEachKind) {
    EXPECT_EQ(FileError::from_errno(ENOENT), (FileError{Kind::missing, ENOENT, 0}));
    EXPECT_EQ(FileError::from_errno(EACCES).text(), "Permission denied");
    EXPECT_EQ((FileError{Kind::not_regular}).text(), "not a regular file");
    // The third field is the bound that was passed. The texts give it in whole MiB or KiB where it
    // fits, and 1000, no multiple of 1024, in bytes.
    EXPECT_EQ((FileError{Kind::too_large, 0, 16 * 1024 * 1024}).text(), "larger than 16 MiB");
    EXPECT_EQ((FileError{Kind::too_large, 0, 64 * 1024}).text(), "larger than 64 KiB");
    EXPECT_EQ((FileError{Kind::too_large, 0, 1000}).text(), "larger than 1000 bytes");
}

TEST_F(Files, ReadsARegularFileWholeWithinItsBound) {
    // The explicit length keeps the NUL in the middle, so a read that treated the content as a C
    // string would lose "two". The bound is inclusive: 7 bytes pass with 7 and fail with 6.
    put(at("a"), std::string("one\0two", 7));
    EXPECT_EQ(read_regular_file(at("a"), 7), std::string("one\0two", 7));
    EXPECT_EQ(read_regular_file(at("a"), 6).error().kind, Kind::too_large);
    put(at("empty"), "");
    EXPECT_EQ(read_regular_file(at("empty"), 0), "");
    EXPECT_EQ(read_regular_file(at("none"), 10).error().kind, Kind::missing);
    // The file under a file: the system's own error.
    EXPECT_EQ(read_regular_file(at("a") / "b", 10).error(), FileError::from_errno(ENOTDIR));
}

TEST_F(Files, FilesOfUnknownSizeAreReadToTheirEndWithinTheBound) {
    // /proc says 0 bytes ahead.
    auto arguments = read_regular_file("/proc/self/cmdline", 1 << 20);
    ASSERT_TRUE(arguments) << arguments.error().text();
    EXPECT_FALSE(arguments->empty());
    // A size of 0 would pass a check made ahead, so this bound holds only if the bytes are counted
    // while they are read.
    EXPECT_EQ(read_regular_file("/proc/self/cmdline", 1).error().kind, Kind::too_large);
}

TEST_F(Files, AnythingButARegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("socket").string();
    // Strictly less leaves room for the terminating NUL, which the zeroed address already holds.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(at("fifo"), at("link-to-fifo"));

    const auto started = std::chrono::steady_clock::now();
    // The devices would mislead a plain read: /dev/zero never ends and /dev/null looks like an
    // empty file. The link shows that the refusal goes by what a link leads to.
    for (const fs::path& path : {at("fifo"), at("folder"), at("socket"), fs::path("/dev/zero"),
                                 fs::path("/dev/null"), at("link-to-fifo")}) {
        SCOPED_TRACE(path);
        auto read = read_regular_file(path, 1 << 20);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, Kind::not_regular);
        EXPECT_EQ(read.error().text(), "not a regular file");
    }
    // Nobody ever opens the FIFO for writing: a read that waited would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(listener);
}

TEST_F(Files, LinksAreFollowedUnlessToldNot) {
    put(at("real"), "text");
    fs::create_symlink("real", at("link"));
    EXPECT_EQ(read_regular_file(at("link"), 100), "text");
    // Here the link itself is judged, so the answer is the same kind as for a folder or FIFO, not
    // a system error such as ELOOP.
    EXPECT_EQ(read_regular_file(at("link"), 100, FollowLinks::no).error().kind, Kind::not_regular);
    EXPECT_EQ(read_regular_file(at("real"), 100, FollowLinks::no), "text");
}

TEST_F(Files, AtomicWriteMakesAPrivateFileAndLeavesNoTemporary) {
    ASSERT_TRUE(write_file_atomic(at("new"), "first"));
    EXPECT_EQ(get(at("new")), "first");
    EXPECT_EQ(mode_of(at("new")), 0600u);
    ASSERT_TRUE(write_file_atomic(at("new"), "second, longer"));
    EXPECT_EQ(get(at("new")), "second, longer");
    ASSERT_TRUE(write_file_atomic(at("wide"), "x", {.mode = 0644}));
    EXPECT_EQ(mode_of(at("wide")), 0644u);
    // 0666 without the umask's 022 leaves 0644. The 0644 asked for above has no bits in 022 and
    // passes unchanged.
    ASSERT_TRUE(write_file_atomic(at("masked"), "x", {.mode = 0666}));
    EXPECT_EQ(mode_of(at("masked")), 0644u) << "the umask applies to a new file";
    // An exact list, so a temporary file left by one of the four writes would fail here.
    EXPECT_EQ(names(), (std::vector<std::string>{"masked", "new", "wide"}));
}

TEST_F(Files, AtomicWriteGivesEachDurabilityTheSameResult) {
    // The levels differ in what survives a crash, which a test can't see, so this checks the
    // visible result. The number in the text differs each time, so old content can't pass for new.
    for (Durability durability : {Durability::rename_only, Durability::file, Durability::file_and_name}) {
        ASSERT_TRUE(write_file_atomic(at("f"), "d" + std::to_string(static_cast<int>(durability)),
                                      {.durability = durability}));
        EXPECT_EQ(get(at("f")), "d" + std::to_string(static_cast<int>(durability)));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(Files, AtomicWriteKeepsTheModeOfTheFileItReplacesWhenAsked) {
    put(at("kept"), "old");
    fs::permissions(at("kept"), static_cast<fs::perms>(0640));
    // The file's 0640 must win over the 0600 given here, which would serve only if there were no
    // file to replace.
    ASSERT_TRUE(write_file_atomic(at("kept"), "new", {.mode = 0600, .keep_mode = true}));
    EXPECT_EQ(mode_of(at("kept")), 0640u);
    // Exactly, the umask aside.
    fs::permissions(at("kept"), static_cast<fs::perms>(0666));
    ASSERT_TRUE(write_file_atomic(at("kept"), "newer", {.keep_mode = true}));
    EXPECT_EQ(mode_of(at("kept")), 0666u);
    // Without keep_mode the chosen mode wins.
    ASSERT_TRUE(write_file_atomic(at("kept"), "newest"));
    EXPECT_EQ(mode_of(at("kept")), 0600u);
}

TEST_F(Files, AtomicWriteReplacesALinkItselfAndNeverTakesItsTargetsMode) {
    put(at("target"), "target's own");
    // Differs from the 0600 asked for below, so a mode taken through the link would show.
    fs::permissions(at("target"), static_cast<fs::perms>(0644));
    fs::create_symlink("target", at("link"));
    ASSERT_TRUE(write_file_atomic(at("link"), "new", {.mode = 0600, .keep_mode = true}));
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(get(at("link")), "new");
    EXPECT_EQ(mode_of(at("link")), 0600u);
    EXPECT_EQ(get(at("target")), "target's own");
    EXPECT_EQ(mode_of(at("target")), 0644u);
}

TEST_F(Files, AtomicWriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
    fs::create_directory(at("elsewhere"));
    put(at("elsewhere") / "settings", "old");
    fs::permissions(at("elsewhere") / "settings", static_cast<fs::perms>(0644));
    fs::create_symlink("elsewhere/settings", at("hop"));  // relative, read from the link's folder
    fs::create_symlink(at("hop"), at("link"));            // a chain of two
    const AtomicWrite through{.mode = 0600, .keep_mode = true, .through_symlink = true};
    ASSERT_TRUE(write_file_atomic(at("link"), "new", through));
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_TRUE(fs::is_symlink(at("hop")));
    EXPECT_EQ(get(at("elsewhere") / "settings"), "new");
    // With through_symlink the file being replaced is the target, so keep_mode keeps its 0644
    // rather than the 0600 in the options.
    EXPECT_EQ(mode_of(at("elsewhere") / "settings"), 0644u);
    // The temporary file was made beside the target, and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(at("elsewhere")), fs::directory_iterator()), 1);

    // A link to a file not made yet makes it, with the chosen mode.
    fs::create_symlink("elsewhere/fresh", at("dangling"));
    ASSERT_TRUE(write_file_atomic(at("dangling"), "made", through));
    EXPECT_EQ(get(at("elsewhere") / "fresh"), "made");
    EXPECT_EQ(mode_of(at("elsewhere") / "fresh"), 0600u);

    // A link to itself: following it has to end with the system's error instead of going round
    // forever.
    fs::create_symlink("loop", at("loop"));
    EXPECT_EQ(write_file_atomic(at("loop"), "x", through).error(), FileError::from_errno(ELOOP));
}

TEST_F(Files, AFailedAtomicWriteChangesNothing) {
    EXPECT_EQ(write_file_atomic(at("no-folder") / "f", "x").error().kind, Kind::missing);
    fs::create_directory(at("folder"));
    put(at("folder") / "inside", "kept");
    // A file can't be renamed over a folder, so this fails late, when a temporary file may already
    // exist. The listing at the end shows that none stays.
    auto over_folder = write_file_atomic(at("folder"), "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), FileError::from_errno(EISDIR));
    EXPECT_EQ(get(at("folder") / "inside"), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});
}

TEST_F(Files, MoveIntoPlaceReplacesTheFileWithAFinishedOne) {
    put(at("dest"), "old");
    const fs::path temp = temp_path_beside(at("dest"));
    // The same folder means the same file system in ordinary cases, which rename needs to replace
    // a file in one step.
    EXPECT_EQ(temp.parent_path(), dir_);
    EXPECT_TRUE(temp.filename().string().starts_with(".dest."));
    EXPECT_TRUE(temp.filename().string().ends_with(".tmp"));
    // Two calls for one destination give different names, so two writers don't share a temporary
    // file.
    EXPECT_NE(temp, temp_path_beside(at("dest")));
    // A sweep knows the name again, and the companions SQLite keeps beside it; nothing else.
    const std::string name = temp.filename().string();
    EXPECT_EQ(temp_name_target(name), "dest");
    EXPECT_TRUE(is_temp_name_beside(name + "-journal", at("dest")));
    EXPECT_TRUE(is_temp_name_beside(name + "-wal", at("dest")));
    EXPECT_FALSE(is_temp_name_beside(name, at("dest2")));
    // The target may contain dots itself, so the random part has to be found from the end of the
    // name.
    EXPECT_EQ(temp_name_target(".a.b.0123456789ab.tmp"), "a.b");
    // Near misses, in order: a plain name, no random part, upper-case digits, an unknown ending,
    // no leading dot, an empty target and no ".tmp".
    for (std::string_view other : {"dest", ".dest.tmp", ".dest.0123456789AB.tmp", ".dest.0123456789ab.tmp-x",
                                   "dest.0123456789ab.tmp", "..0123456789ab.tmp", ".dest.0123456789ab"})
        EXPECT_FALSE(temp_name_target(other)) << other;
    put(temp, "new");
    ASSERT_TRUE(move_into_place(temp, at("dest"), Durability::file_and_name));
    EXPECT_EQ(get(at("dest")), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"dest"});
    // The first move used the temporary file up, so a second finds no source and must leave the
    // destination alone.
    EXPECT_EQ(move_into_place(temp, at("dest"), Durability::file).error().kind, Kind::missing);
}

TEST_F(Files, KeepAsideNumbersTheCopiesAndNeverReplacesOne) {
    // Each round finds the names of earlier rounds taken and moves on to the next: ".bad",
    // ".bad.1", ".bad.2".
    for (int round = 0; round < 3; ++round) {
        put(at("config.toml"), "round " + std::to_string(round));
        auto kept = keep_aside(at("config.toml"), ".bad");
        ASSERT_TRUE(kept) << kept.error().text();
        EXPECT_TRUE(kept->linked);
        EXPECT_EQ(get(at("config.toml")), "round " + std::to_string(round))
            << "a second link leaves the file";
        // The kept copy is a second link to the same file. Without this removal the next put would
        // write into that file and change the copy too.
        fs::remove(at("config.toml"));
    }
    EXPECT_EQ(get(at("config.toml.bad")), "round 0");
    EXPECT_EQ(get(at("config.toml.bad.1")), "round 1");
    EXPECT_EQ(get(at("config.toml.bad.2")), "round 2");
    EXPECT_EQ(keep_aside(at("config.toml"), ".bad").error().kind, Kind::missing);

    // A FIFO is kept as it is, never opened.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    auto fifo = keep_aside(at("pipe"), ".bad");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->path, at("pipe.bad"));
    // A folder cannot have a second link: it is moved.
    fs::create_directory(at("folder"));
    auto folder = keep_aside(at("folder"), ".bad");
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->linked);
    EXPECT_TRUE(fs::is_directory(at("folder.bad")));
    EXPECT_FALSE(fs::exists(at("folder")));
}

TEST_F(Files, CreateFileIfMissingMakesAnEmptyFileOnce) {
    // The result tells three cases apart: true for a file made now, false for a name already
    // taken, and an error when neither is possible.
    EXPECT_EQ(create_file_if_missing(at("db"), 0600), true);
    EXPECT_EQ(mode_of(at("db")), 0600u);
    EXPECT_EQ(get(at("db")), "");
    put(at("db"), "content");
    EXPECT_EQ(create_file_if_missing(at("db"), 0644), false);
    EXPECT_EQ(get(at("db")), "content");
    // A link there is not followed, even to nowhere.
    fs::create_symlink("nowhere", at("link"));
    EXPECT_EQ(create_file_if_missing(at("link"), 0600), false);
    EXPECT_FALSE(fs::exists(at("nowhere")));
    EXPECT_EQ(create_file_if_missing(at("none") / "db", 0600).error().kind, Kind::missing);
}

TEST_F(Files, CopyToNewFileIsPrivateFromTheStartAndNeverReplacesAFile) {
    std::string big(3 << 20, 'x');  // more than one buffer
    // One odd byte makes the comparison notice content in the wrong place, not just a wrong
    // length.
    big[12345] = 'y';
    put(at("library"), big);
    ::chmod(at("library").c_str(), 0644);
    ASSERT_TRUE(copy_to_new_file(at("library"), at("copy"), 0600));
    // The source is 0644, so 0600 shows that the mode comes from the argument.
    EXPECT_EQ(mode_of(at("copy")), 0600u);
    EXPECT_EQ(get(at("copy")), big);
    put(at("other"), "kept");
    EXPECT_FALSE(copy_to_new_file(at("library"), at("other"), 0600));
    EXPECT_EQ(get(at("other")), "kept");
    fs::create_symlink("target", at("link"));
    // The link leads nowhere, so a copy that followed it would succeed and create "target"; the
    // next check rules that out.
    EXPECT_FALSE(copy_to_new_file(at("library"), at("link"), 0600));
    EXPECT_FALSE(fs::exists(at("target")));
    EXPECT_EQ(copy_to_new_file(at("none"), at("copy2"), 0600).error().kind, Kind::missing);
    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(at("copy2")));
}

TEST_F(Files, PrivateFoldersAreMade0700AndOthersLeftAlone) {
    ASSERT_TRUE(create_private_folders(at("a") / "b" / "c"));
    EXPECT_EQ(mode_of(at("a")), 0700u);
    EXPECT_EQ(mode_of(at("a") / "b"), 0700u);
    EXPECT_EQ(mode_of(at("a") / "b" / "c"), 0700u);
    ASSERT_TRUE(create_private_folders(at("a") / "b" / "c"));  // there already
    fs::create_directory(at("open"));
    fs::permissions(at("open"), static_cast<fs::perms>(0755));
    // The trailing slash gives the path an empty last part, which must not count as a folder of
    // its own or keep "inner" from being made.
    ASSERT_TRUE(create_private_folders(at("open") / "inner/"));
    EXPECT_EQ(mode_of(at("open")), 0755u) << "a folder the person made keeps its mode";
    EXPECT_EQ(mode_of(at("open") / "inner"), 0700u);

    put(at("file"), "x");
    // A file in the way gives the same error whether it is the last part of the path or one above
    // it.
    EXPECT_EQ(create_private_folders(at("file")).error(), FileError::from_errno(ENOTDIR));
    EXPECT_EQ(create_private_folders(at("file") / "below").error(), FileError::from_errno(ENOTDIR));
}

}  // namespace
}  // namespace brelin
