// The packaging step: marking an executable with its installer kind, read back by the marked program, the
// refusals that leave a file as it was, and a deb made from the build whose program is the build's with only
// its marker changed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/tests/build_paths.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// The 27 bytes an unmarked program carries. A kind is written over them padded to the same length,
// so the file's size and every later offset stay as they were.
constexpr std::string_view kMarker = "@@BRELIN_INSTALLER_KIND@@__";
const fs::path kScripts = build_paths::source_dir() / "scripts";

// The status stays -1 when the command could not be started and is also -1 when it did not exit by
// itself, such as after a signal, so neither can pass for an exit code.
struct Ran {
    int status = -1;
    std::string output;  // standard output and error together
};

// popen carries standard output alone, so the redirection adds the error text. It applies to the
// last command of a compound line; the callers here pass single commands.
Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    // Reads to the end before pclose, so a command with much to say is not left stuck on a full
    // pipe.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        ran.output.append(buffer, got);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Single quotes keep spaces and shell signs in a path literal. The path itself must not contain a
// single quote, which would end the quoting early.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Builds the command without running it. The kind goes in unquoted, so it must be one plain word.
std::string mark(const fs::path& file, std::string_view kind) {
    return "python3 " + quoted(kScripts / "mark-installer-kind.py") + " " + quoted(file) + " " +
           std::string(kind);
}

std::string contents(const fs::path& file) {
    return read_regular_file(file, std::size_t(1) << 30).value();
}

// Tests mark a copy because the built probe has to stay unmarked for the others. copy_file fails
// when the target exists, so a name can be used once per folder.
fs::path probe_copy(const fs::path& folder, const std::string& name) {
    const fs::path copy = folder / name;
    fs::copy_file(BRELIN_INSTALLER_KIND_PROBE, copy);
    return copy;
}

// Checks each kind twice: by running the marked copy, which prints its own kind, and by comparing
// the whole file with an expected one built here.
TEST(Packaging, AMarkedCopyReadsItsKindAndAnUnmarkedOneNone) {
    testing::TempDir dir;
    EXPECT_EQ(run(quoted(BRELIN_INSTALLER_KIND_PROBE)).output, "unknown\n");
    for (std::string_view kind : {"AppImage", "deb", "rpm"}) {
        const fs::path copy = probe_copy(dir.path(), std::string(kind));
        const Ran marked = run(mark(copy, kind));
        ASSERT_EQ(marked.status, 0) << marked.output;
        EXPECT_EQ(run(quoted(copy)).output, std::string(kind) + "\n");
        // Only the marker's 27 bytes changed, to the kind padded with spaces.
        std::string expected = contents(BRELIN_INSTALLER_KIND_PROBE);
        std::string padded(kind);
        padded.resize(kMarker.size(), ' ');
        // For "deb" the marker becomes those three letters and 24 spaces.
        expected.replace(expected.find(kMarker), kMarker.size(), padded);
        EXPECT_EQ(contents(copy), expected) << kind;
    }
}

// Exit code 1 means the file cannot be marked, and 2 means the kind is not one the script takes;
// "appimage" shows that case counts. A file marked once has lost its marker, so marking it again
// is refused even with a valid kind.
TEST(Packaging, WhatCannotBeMarkedIsRefusedAndLeftAsItWas) {
    testing::TempDir dir;
    const fs::path marked = probe_copy(dir.path(), "marked");
    ASSERT_EQ(run(mark(marked, "deb")).status, 0);
    const fs::path twice = dir.path() / "twice";
    ASSERT_TRUE(write_file_atomic(twice, "a" + std::string(kMarker) + "b" + std::string(kMarker), {}));
    const fs::path fresh = probe_copy(dir.path(), "fresh");
    struct Case {
        fs::path file;
        std::string kind;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {marked, "rpm", 1, "has no installer-kind marker"},
        {twice, "deb", 1, "holds the installer-kind marker more than once"},
        {fresh, "NSIS", 2, "usage:"},
        {fresh, "appimage", 2, "usage:"},
        {dir.path() / "missing", "deb", 1, "No such file"},
    };
    for (const Case& c : cases) {
        // Taken before the script runs, so that a refusal which still wrote something would show.
        // The missing file has nothing to compare and is passed over below.
        const std::string before = fs::exists(c.file) ? contents(c.file) : "";
        const Ran ran = run(mark(c.file, c.kind));
        EXPECT_EQ(ran.status, c.status) << c.file << " " << c.kind;
        EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
        if (fs::exists(c.file)) EXPECT_EQ(contents(c.file), before) << c.file;
    }
    EXPECT_EQ(run(quoted(fresh)).output, "unknown\n");
}

// Skips rather than fails where the program or dpkg-deb is absent, since neither is needed for the
// other tests. The package is made from the existing build and unpacked into a folder, not
// installed.
TEST(Packaging, TheDebHoldsTheBuildsProgramMarkedDeb) {
    const fs::path build = BRELIN_BUILD_DIR;
    if (!fs::exists(build / "app" / "brelin")) GTEST_SKIP() << "the program is not built";
    if (run("command -v dpkg-deb").status != 0) GTEST_SKIP() << "dpkg-deb is not installed";
    testing::TempDir dir;
    // The assignments in front of bash are set for this one command and do not leak into the test
    // process.
    const Ran made =
        run("BRELIN_PACKAGE_NO_BUILD=1 BRELIN_DEB_COMPRESSION=none BRELIN_BUILD_DIR=" + quoted(build) +
            " bash " + quoted(kScripts / "package.sh") + " deb " + quoted(dir.path() / "out"));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::path deb;
    // The package's file name is not known beforehand, so it is taken from the folder. If nothing
    // was made the path stays empty and the prefix check below fails.
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) deb = entry.path();
    ASSERT_TRUE(deb.filename().string().starts_with("brelin_")) << deb;
    ASSERT_EQ(run("dpkg-deb -x " + quoted(deb) + " " + quoted(dir.path() / "root")).status, 0);

    const fs::path installed = dir.path() / "root/usr/lib/brelin";
    std::string expected = contents(build / "app" / "brelin");
    const std::size_t at = expected.find(kMarker);
    ASSERT_NE(at, std::string::npos) << "the build's own program stays unmarked";
    expected.replace(at, kMarker.size(), "deb" + std::string(kMarker.size() - 3, ' '));
    // Compared inside EXPECT_TRUE, so a mismatch reports false instead of printing two whole
    // executables.
    EXPECT_TRUE(contents(installed / "brelin") == expected);
    // The module each web process loads sits in the folder the program looks for beside itself.
    for (const char* helper : {"brelin-pdf-text", "libsherpa-onnx-c-api.so", "libonnxruntime.so",
                               "web-process/libbrelin_web_process.so"})
        EXPECT_TRUE(fs::exists(installed / helper)) << helper;
    // The link is relative: from usr/bin it leads to usr/lib/brelin/brelin, both in this unpacked
    // folder and on an installed system.
    EXPECT_EQ(fs::read_symlink(dir.path() / "root/usr/bin/brelin"), "../lib/brelin/brelin");
    const Ran depends = run("dpkg-deb -f " + quoted(deb) + " Depends");
    EXPECT_NE(depends.output.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends.output;
    EXPECT_NE(depends.output.find("libgtk-3-0"), std::string::npos) << depends.output;
    // Libraries the program binds at their first call, which it does not name among its needed ones.
    for (const char* package : {"libvips42", "libpq5", "libespeak-ng1"})
        EXPECT_NE(depends.output.find(package), std::string::npos) << package << ": " << depends.output;
}

}  // namespace
}  // namespace brelin
