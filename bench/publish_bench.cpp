// Publishing a page: stripping the metadata of a 10 MiB JPEG (target under 15 ms, one copy of the bytes),
// checking 40 camera JPEGs of 3 MiB each for a page (under 300 ms), writing the files element of a page that
// shows 200 stored files (under 1 ms), and reading the shared-data declaration of a 5 MB page without one and
// with one at its end (under 10 ms each).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "core/publishing/page_files.hpp"
#include "core/publishing/picture_checks.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/shared/declaration.hpp"

namespace brelin::publish {
namespace {

std::string segment(unsigned char marker, const std::string& payload) {
    const auto length = payload.size() + 2;
    return std::string("\xFF") + char(marker) + char(length >> 8) + char(length) + payload;
}

// A camera-like JPEG of about `size` bytes: Exif and a thumbnail up front, then coded data in which every FF
// is stuffed, with restart markers, as an encoder writes it.
std::string large_jpeg(std::size_t size = 10u << 20, unsigned seed = 7) {
    std::string jpeg = "\xFF\xD8" + segment(0xE1, "Exif" + std::string(60'000, 'e')) + segment(0xE0, "JFIF") +
                       segment(0xDB, std::string(130, 'q')) + segment(0xC0, std::string(15, 's')) +
                       segment(0xC4, std::string(400, 'h')) + segment(0xDA, std::string(10, 'a'));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    int restart = 0;
    while (jpeg.size() < size) {
        const char c = static_cast<char>(byte(random));
        jpeg += c;
        if (c == '\xFF') jpeg += '\0';
        if (jpeg.size() % 65536 == 0) jpeg += std::string("\xFF") + char(0xD0 + (restart++ & 7));
    }
    return jpeg + "\xFF\xD9";
}

void BM_StripTenMebibyteJpeg(benchmark::State& state) {
    const std::string jpeg = large_jpeg();
    for (auto _ : state) {
        auto stripped = strip_picture_metadata(jpeg);
        if (!stripped || stripped->size() + 60'000 > jpeg.size()) {
            state.SkipWithError("the Exif segment was not removed");
            break;
        }
        benchmark::DoNotOptimize(stripped->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_StripTenMebibyteJpeg)->Unit(benchmark::kMillisecond);

void BM_CheckFortyJpegsOfThreeMebibytes(benchmark::State& state) {
    std::vector<LoadedPicture> pictures;
    for (unsigned i = 0; i < 40; ++i) {
        PictureSource source;
        source.id = i;
        source.name = "IMG_" + std::to_string(i) + ".jpg";
        source.mime = "image/jpeg";
        pictures.push_back({source, std::make_shared<const std::string>(large_jpeg(3u << 20, i)), 0});
    }
    for (auto _ : state) {
        auto prepared = check_publish_pictures(pictures);
        if (!prepared || prepared->blobs.size() != 40) {
            state.SkipWithError(prepared ? "pictures were merged" : prepared.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(prepared->blobs.data());
    }
}
BENCHMARK(BM_CheckFortyJpegsOfThreeMebibytes)->Unit(benchmark::kMillisecond);

void BM_EmbedTwoHundredFiles(benchmark::State& state) {
    PageFiles files;
    for (int i = 0; i < 200; ++i) {
        std::string digest = std::to_string(i);
        digest.insert(0, 64 - digest.size(), '0');
        files.files.push_back(PageFile{i, "Holiday picture " + std::to_string(i) + ".jpg", "image/jpeg",
                                       250'000, 1'700'000'000 + i, digest});
    }
    const std::string page(30'000, 'x');
    for (auto _ : state) {
        auto embedded = embed_page_files(page, files);
        if (!embedded) {
            state.SkipWithError(embedded.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(embedded->data());
    }
}
BENCHMARK(BM_EmbedTwoHundredFiles)->Unit(benchmark::kMicrosecond);

std::string five_megabyte_page() {
    std::string page = "<!doctype html><html><head><script>const data = [";
    while (page.size() < 5'000'000) page += "{\"id\": 12345, \"name\": \"Row of the table\"},\n";
    return page + "];</script></head><body><div id=\"app\"></div></body></html>";
}

void BM_SharedParseNoBlock(benchmark::State& state) {
    const std::string page = five_megabyte_page();
    for (auto _ : state) {
        if (shared::parse(page)) {
            state.SkipWithError("found a block that is not there");
            break;
        }
    }
}
BENCHMARK(BM_SharedParseNoBlock)->Unit(benchmark::kMillisecond);

void BM_SharedParseBlockAtTheEnd(benchmark::State& state) {
    const std::string page =
        five_megabyte_page() +
        R"(<script type="application/json" id="brelin-shared">{"slots":{"write":"owner"},"bookings":[null,null,1,200]}</script>)";
    for (auto _ : state) {
        auto rules = shared::parse(page);
        if (!rules || !rules->contains("collections")) {
            state.SkipWithError("the block was not read");
            break;
        }
    }
}
BENCHMARK(BM_SharedParseBlockAtTheEnd)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin::publish
