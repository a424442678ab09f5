#include "app/soundfonts/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "app/state/blocking.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "core/http/client.hpp"
#include "core/soundfonts/font_check.hpp"
#include "core/soundfonts/install.hpp"
#include "core/speech/added_ids.hpp"
#include "core/speech/transfer.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<std::uint64_t, std::string>;

constexpr std::uint64_t kProgressStep = 262144;
constexpr std::size_t kHeadBytes = 12;

std::string download_failed(std::string_view why) {
    return "Could not download the SoundFont: " + std::string(why);
}

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Removes the part file when the download ends, whatever its outcome.
struct PartFile {
    fs::path path;
    UniqueFd fd;
    ~PartFile() {
        fd.reset();
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// Fills the part file with the checked body.
asio::awaitable<std::expected<void, std::string>> transfer(std::shared_ptr<http::Client> client,
                                                           const fs::path& dir,
                                                           const soundfonts::FoundSoundfont& font,
                                                           PartFile& part, speech::CancelFlag cancel,
                                                           SoundfontProgress progress) {
    const soundfonts::Entry& entry = font.entry;
    // Only a catalogue row promises a file; an added font is taken as it comes.
    const bool expected = font.kind == soundfonts::SoundfontKind::curated && entry.sha256.has_value();
    // A catalogue row's size is a promise: a longer body is not the file, however it ends, so the download
    // stops as soon as it passes that size rather than writing up to the general limit first.
    const std::uint64_t limit = expected ? std::min(entry.size, soundfonts::soundfont_size_limit())
                                         : soundfonts::soundfont_size_limit();
    const auto too_long = [](std::uint64_t bytes) {
        return fail(bytes > soundfonts::soundfont_size_limit() ? soundfonts::kTooLarge : kSoundfontChanged);
    };

    auto response = co_await client->send(http::Request::download(*entry.url));
    if (!response) co_return std::unexpected(download_failed(response.error()));
    if (response->status() >= 400 && response->status() <= 599)
        co_return std::unexpected(download_failed(fmt::format("HTTP {}", response->status())));

    std::optional<std::uint64_t> total;
    if (const std::uint64_t announced = speech::announced_length(*response); announced != 0) {
        total = announced;
    } else if (expected) {
        total = entry.size;
    }
    if (total && *total > limit) co_return too_long(*total);

    if (auto made = create_private_folders(dir); !made)
        co_return std::unexpected("Could not save: " + made.error().text());
    part.fd = UniqueFd(::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!part.fd) co_return std::unexpected("Could not save: " + errno_text(errno));

    Sha256 digest;
    std::string head;
    std::uint64_t done = 0;
    std::uint64_t reported = 0;
    auto report = [&] {
        if (progress) progress(done, total);
    };
    report();
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (cancel->load()) co_return fail(speech::kDownloadCancelled);
        if (!piece) co_return std::unexpected(download_failed(piece.error()));
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (head.size() < kHeadBytes) {
            head.append(bytes.substr(0, kHeadBytes - head.size()));
            if (head.size() == kHeadBytes &&
                soundfonts::soundfont_file_kind(head) == soundfonts::FileKind::other)
                co_return fail(soundfonts::kNotSoundfont);
        }
        done += bytes.size();
        if (done > limit) co_return too_long(done);
        digest.update(bytes);
        if (const int error = write_all_fd(part.fd.get(), bytes); error != 0)
            co_return std::unexpected("Could not save: " + errno_text(error));
        if (done - reported >= kProgressStep) {
            reported = done;
            report();
        }
    }
    if (const int error = part.fd.close(); error != 0)
        co_return std::unexpected("Could not save: " + errno_text(error));
    report();
    if (expected && !speech::same_digest(done, digest.hex_final(), entry.size, *entry.sha256))
        co_return fail(kSoundfontChanged);
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<Result> download_soundfont(const AppServices& services, std::shared_ptr<http::Client> client,
                                           fs::path dir, soundfonts::FoundSoundfont font,
                                           speech::CancelFlag cancel, SoundfontProgress progress) {
    using namespace asio::experimental::awaitable_operators;
    if (!font.entry.url) co_return fail(kNoDownloadLink);
    if (!client) co_return std::unexpected(download_failed("there is no connection to the network"));
    PartFile part{soundfonts::part_path(dir, font.entry.id), {}};
    // Racing the flag ends a transfer stuck waiting for its answer or its next piece too. Once the whole
    // body is in, the font is installed without looking at the flag again.
    auto first = co_await (transfer(std::move(client), dir, font, part, cancel, std::move(progress)) ||
                           speech::wait_for_cancel(cancel));
    if (first.index() == 1) co_return fail(speech::kDownloadCancelled);
    if (auto transferred = std::get<0>(std::move(first)); !transferred)
        co_return std::unexpected(transferred.error());
    auto install = [dir, path = part.path, id = font.entry.id] {
        return soundfonts::install_soundfont_file(dir, path, id);
    };
    co_return co_await run_blocking_work(services, std::move(install));
}

}  // namespace brelin
