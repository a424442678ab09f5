// Stored files: fitting pictures, taking the preview out of raw photos, document text and unzipping (the
// browse page among 100,000 files is in store_files_bench.cpp). Targets: fit_jpeg of 8000 × 6000 to 25 MiB
// under 3 s; raw_preview of 60 MB under 1 s and of 64 MiB of FF D8 FF within twice that; a 10 MB docx under
// 300 ms; 5,000 zipped files under 10 s; fit_web_picture of 4000 × 3000 to 75 KB under 400 ms; a 200-page PDF
// is reported.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <random>

#include "app/library/vfile_adding.hpp"
#include "core/documents.hpp"
#include "core/image_fit.hpp"
#include "core/picture.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/temp_env.hpp"
#include "core/upload_picture.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// A photo-like RGB picture: smooth gradients with a little noise.
Picture photo(int width, int height) {
    // The cast comes first so that the whole product is computed as size_t; a picture of 8000 ×
    // 6000 takes 144,000,000 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    std::mt19937 noise(7);
    // The gradient stays under 200 and the noise under 40, so the sum is at most 238 and fits a
    // byte without wrapping. At x = 310, y = 170 and the second channel it is 10 + 10 + 60 = 80,
    // plus 0 to 39. The noise gives the JPEG encoder detail that does not compress away.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>((x / 31 + y / 17 + c * 60) % 200 + noise() % 40);
    return std::move(*picture_from_rgb(width, height, pixels.data()));
}

void BM_FitJpeg8000x6000(benchmark::State& state) {
    const Picture picture = photo(8000, 6000);
    for (auto _ : state) benchmark::DoNotOptimize(fit_jpeg(picture, kLocalUploadLimit));
}
BENCHMARK(BM_FitJpeg8000x6000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Builds a file of exactly size bytes with one real JPEG at its very end, so a search from the
// front passes all the filler first. The size has to exceed the preview and the eight header
// bytes, or the result is longer than asked.
std::string raw_file_of(std::size_t size) {
    const std::string preview = *encode_jpeg(photo(3000, 2000), 92);
    // The zero bytes are added as a counted string, because a literal would end at the first of
    // them.
    std::string raw = "II*" + std::string(5, '\0');
    // The filler is masked to 0x7F, so no byte of it is FF and no JPEG start can turn up by chance
    // before the preview.
    std::mt19937_64 gen(3);
    while (raw.size() + preview.size() < size) raw.push_back(static_cast<char>(gen() & 0x7F));
    return raw + preview;
}

void BM_RawPreview60MB(benchmark::State& state) {
    const std::string raw = raw_file_of(60u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(raw_preview(raw, "a.cr2", kLocalUploadLimit));
}
BENCHMARK(BM_RawPreview60MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// A hard case for the search: every third byte begins what looks like a JPEG, about 22.4 million
// times, and no picture follows any of them. Work that grew with each start would show here as a
// time far above the ordinary raw file's.
void BM_RawPreviewOfJpegStarts64MiB(benchmark::State& state) {
    std::string starts;
    while (starts.size() + 3 <= (64u << 20)) starts += "\xFF\xD8\xFF";
    for (auto _ : state) benchmark::DoNotOptimize(raw_preview(starts, "a.cr2", kLocalUploadLimit));
}
BENCHMARK(BM_RawPreviewOfJpegStarts64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DocxText10MB(benchmark::State& state) {
    std::string body;
    // The loop ends on the size of the text, not on a paragraph count. The 10 MiB are the
    // paragraph XML before make_docx packs it.
    for (int i = 0; body.size() < (10u << 20); ++i)
        body += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) +
                " of the report, with some words.</w:t></w:r>"
                "<w:r><w:tab/><w:t>more</w:t></w:r></w:p>";
    const std::string docx = testing::make_docx(body);
    for (auto _ : state) benchmark::DoNotOptimize(extract_document_text("big.docx", docx));
}
BENCHMARK(BM_DocxText10MB)->Unit(benchmark::kMillisecond);

void BM_PdfText200Pages(benchmark::State& state) {
    std::vector<std::string> pages;
    for (int i = 0; i < 200; ++i) pages.push_back("Page " + std::to_string(i) + " of the long report");
    const std::string pdf = testing::make_pdf(pages);
    for (auto _ : state) benchmark::DoNotOptimize(extract_document_text("long.pdf", pdf));
}
BENCHMARK(BM_PdfText200Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Unzip5000Files(benchmark::State& state) {
    std::vector<testing::ZipItem> items;
    // Spreads the files over 50 folders of 100 each; item 51 is trip/day1/n51.txt and holds "note
    // 51".
    for (int i = 0; i < 5000; ++i)
        items.push_back({"trip/day" + std::to_string(i % 50) + "/n" + std::to_string(i) + ".txt",
                         "note " + std::to_string(i)});
    const std::string zip = testing::make_zip(items);
    for (auto _ : state) {
        // Each iteration adds to a new, empty library, and making it is not timed. The store is
        // declared after the folder, so it is closed before the folder goes.
        state.PauseTiming();
        testing::TempDir dir;
        auto store = open_sqlite_store((dir.path() / "library.sqlite").string());
        state.ResumeTiming();
        benchmark::DoNotOptimize(add_zip(**store, kLocalUploadLimit, zip, "trip.zip", std::nullopt));
    }
}
BENCHMARK(BM_Unzip5000Files)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FitWebPicture4000x3000(benchmark::State& state) {
    const std::string jpeg = *encode_jpeg(photo(4000, 3000), 90);
    // The length from libsodium includes the ending zero byte, which sodium_bin2base64 writes;
    // pop_back removes it again so that the body is only base64 text.
    std::string body(sodium_base64_encoded_len(jpeg.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(body.data(), body.size(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                      jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
    body.pop_back();
    for (auto _ : state) {
        // fit_web_picture works on the result it is handed, so every iteration starts from a new
        // one with the full picture. Copying the body into it is part of the measured time.
        nlohmann::json result = {{"headers", {{"content-type", "image/jpeg"}}}, {"body", body}};
        fit_web_picture(result, web_picture_budget(75), false);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_FitWebPicture4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brelin
