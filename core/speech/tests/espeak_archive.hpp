#pragma once
// The phoneme data archive of the tests: a bzip2 tar with the top folder "espeak-ng-data", made from a few
// files of Debian's espeak-ng-data (the ones English needs), like the published archive but smaller.

#include <filesystem>
#include <string>

#include "base/hash.hpp"
#include "core/speech/catalog.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin::speech::testing {

// The archive's bytes; empty when it could not be made.
inline std::string espeak_archive(const std::filesystem::path& folder) {
    const std::filesystem::path out = folder / "espeak-ng-data.tar.bz2";
    const bool made = voices::testing::run_python(folder, R"py(
import glob, os, sys, tarfile
source = sorted(glob.glob("/usr/lib/*/espeak-ng-data"))[0]
with tarfile.open(sys.argv[1], "w:bz2") as tar:
    tar.add(source, arcname="espeak-ng-data", recursive=False)
    for name in ["phontab", "phonindex", "phondata", "intonations", "en_dict"]:
        tar.add(os.path.join(source, name), arcname="espeak-ng-data/" + name)
)py",
                                                  {out.string()});
    return made ? read_text(out) : std::string();
}

// The archive's entry as the seam gives it, at `url`.
inline Entry espeak_entry(const std::string& archive, std::string url) {
    return Entry{"espeak-ng-data", "espeak-ng data",    "",        archive.size(),
                 std::move(url),   sha256_hex(archive), "GPL-3.0", ""};
}

}  // namespace brelin::speech::testing
