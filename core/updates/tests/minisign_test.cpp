// Minisign signatures: our verifier against signatures of a test key, every way a signature can fail, and
// the reference signer (Debian's minisign) and our verifier taking each other's signatures.
#include "core/updates/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "base/file.hpp"
#include "core/tests/temp_env.hpp"
#include "core/updates/tests/test_signer.hpp"

namespace brelin::updates {
namespace {

namespace fs = std::filesystem;
using testing::TestSigner;

std::expected<void, std::string> check(const std::string& key_text, const std::string& signature_text,
                                       std::string_view content) {
    auto key = read_minisign_key(key_text);
    if (!key) return std::unexpected(key.error());
    auto signature = read_minisign_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    MinisignHasher hasher;
    // In uneven pieces, as a download arrives.
    for (std::size_t at = 0; at < content.size(); at += 7) hasher.update(content.substr(at, 7));
    return verify_minisign(*key, *signature, hasher.finish());
}

const std::string kPackage = std::string(
                                 "\x7f"
                                 "ELF package bytes ",
                                 18) +
                             std::string(1000, 'x');

TEST(Minisign, AcceptsAPrehashedSignatureOfTheKeyInEveryForm) {
    TestSigner signer;
    const std::string file = signer.signature_file(kPackage);
    EXPECT_EQ(signer.public_key_setting().size(), 152u);
    for (const std::string& key : {signer.public_key_setting(), signer.public_key_file(), signer.key_line()})
        for (const std::string& signature : {file, signer.manifest_signature(kPackage)})
            EXPECT_TRUE(check(key, signature, kPackage)) << key << "\n" << signature;
}

TEST(Minisign, RefusesEveryAlteredOrForeignSignature) {
    TestSigner signer;
    TestSigner other;
    std::string changed = kPackage;
    changed[500] ^= 1;
    std::string file = signer.signature_file(kPackage);
    std::string other_comment = file;
    other_comment.replace(other_comment.find("timestamp:"), 10, "timestamp:9");
    struct Case {
        const char* what;
        std::string key;
        std::string signature;
        std::string content;
        std::string_view error;
    };
    const Case cases[] = {
        {"a changed byte", signer.public_key_setting(), file, changed, kSignatureMismatch},
        {"another key", other.public_key_setting(), file, kPackage, kSignatureMismatch},
        {"another key's signature", signer.public_key_setting(), other.signature_file(kPackage), kPackage,
         kSignatureMismatch},
        {"a changed trusted comment", signer.public_key_setting(), other_comment, kPackage,
         kSignatureMismatch},
        {"the unhashed form", signer.public_key_setting(), signer.manifest_signature(kPackage, true),
         kPackage, kSignatureUnreadable},
        {"no signature", signer.public_key_setting(), "", kPackage, kSignatureUnreadable},
        {"not Base64", signer.public_key_setting(), "@@@", kPackage, kSignatureUnreadable},
        {"three lines", signer.public_key_setting(), file.substr(0, file.rfind("trusted")), kPackage,
         kSignatureUnreadable},
    };
    for (const Case& c : cases) {
        auto checked = check(c.key, c.signature, c.content);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.error) << c.what;
    }
    EXPECT_FALSE(read_minisign_key("not a key"));
    EXPECT_FALSE(read_minisign_key(""));
}

// The reference signer's program, or none when it is not installed.
std::optional<std::string> minisign_program() {
    for (const char* path : {"/usr/bin/minisign", "/usr/local/bin/minisign"})
        if (fs::exists(path)) return std::string(path);
    return std::nullopt;
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Minisign, TheReferenceSignerAndOurVerifierTakeEachOthersSignatures) {
    auto minisign = minisign_program();
    if (!minisign) GTEST_SKIP() << "minisign is not installed";
    brelin::testing::TempDir dir;
    const fs::path package = dir.path() / "package.deb";
    write(package, kPackage);

    // Theirs, checked by ours.
    const fs::path pub = dir.path() / "theirs.pub";
    const fs::path sec = dir.path() / "theirs.key";
    ASSERT_EQ(run(*minisign + " -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(run(*minisign + " -S -s " + sec.string() + " -m " + package.string() +
                  " -t 'brelin test' >/dev/null 2>&1"),
              0);
    const std::string their_key = *read_regular_file(pub, 4096);
    const std::string their_signature = *read_regular_file(package.string() + ".minisig", 4096);
    EXPECT_TRUE(check(testing::b64(their_key), testing::b64(their_signature), kPackage));
    std::string changed = kPackage;
    changed[0] ^= 1;
    EXPECT_FALSE(check(their_key, their_signature, changed));

    // Ours, checked by theirs.
    TestSigner signer;
    write(dir.path() / "ours.pub", signer.public_key_file());
    write(package.string() + ".minisig", signer.signature_file(kPackage));
    EXPECT_EQ(run(*minisign + " -V -q -p " + (dir.path() / "ours.pub").string() + " -m " + package.string() +
                  " >/dev/null 2>&1"),
              0);
    write(package, changed);
    EXPECT_NE(run(*minisign + " -V -q -p " + (dir.path() / "ours.pub").string() + " -m " + package.string() +
                  " >/dev/null 2>&1"),
              0);
}

}  // namespace
}  // namespace brelin::updates
