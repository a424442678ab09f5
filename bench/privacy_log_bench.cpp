// The privacy log and real values in events: restoring a 10 KB event payload without placeholders (target
// under 20 µs, no lock taken), writing a 200 KB row (under 10 ms), listing over 5,000 rows (under 100 ms) and
// searching 500 rows of 200 KB (under 1.5 s).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_files.hpp"
#include "core/privacy/page_reveal.hpp"
#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_log.hpp"
#include "core/privacy/privacy_log_reading.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin {
namespace {

class LogBenchVault final : public VaultSealing {
  public:
    std::expected<std::string, std::string> seal_value(std::string_view purpose,
                                                       std::string_view plain) override {
        return seal_with_key(key, purpose, plain);
    }
    std::expected<std::string, std::string> open_sealed_value(std::string_view purpose,
                                                              std::string_view sealed) override {
        return unseal_with_key(key, purpose, sealed);
    }
    SecretKey key = SecretKey::random();
};

// A sent text of about `bytes` bytes: lines of a tool result with a placeholder now and then.
std::string sent_text(std::size_t bytes, const std::string& token) {
    std::string text;
    for (int line = 0; text.size() < bytes; ++line)
        text += fmt::format("row {} | order {} | {}\n", line, line * 7, line % 20 ? "paid" : token);
    text.resize(bytes);
    return text;
}

struct LogFile {
    bench::TempFolder folder{"brelin-privacy-log-bench"};
    LogBenchVault vault;
    SharedPrivacy privacy;
    std::filesystem::path path() const { return folder.path / "privacy.sqlite"; }
    PlaceholderStore& store() {
        auto held = privacy.lock();
        set_privacy_db_path(held, path());
        return *open_privacy_store(held, vault).value();
    }
};

void BM_EmitEventWithoutPlaceholders(benchmark::State& state) {
    LogFile file;
    OrderedJson payload = {{"text", std::string(10'000, 'a')}, {"name", "agent://delta"}};
    for (auto _ : state) {
        restore_event_placeholders(file.privacy, file.path(), file.vault, payload);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_EmitEventWithoutPlaceholders)->Unit(benchmark::kMicrosecond);

void BM_WritePrivacyLogRow200k(benchmark::State& state) {
    LogFile file;
    const std::string sent = sent_text(200'000, "[name-0a1b2c3d]");
    for (auto _ : state)
        write_privacy_log(file.privacy, file.path(), file.vault, 7, "tool", "sqlite_query", "anthropic/claude",
                          sent);
}
BENCHMARK(BM_WritePrivacyLogRow200k)->Unit(benchmark::kMillisecond);

void BM_ListPrivacyLogOf5000Rows(benchmark::State& state) {
    LogFile file;
    PlaceholderStore& store = file.store();
    for (int i = 0; i < 5000; ++i)
        (void)insert_privacy_log(store, 1700000000, static_cast<std::uint64_t>(i / 5), i % 5 ? "tool" : "request",
                                 "t", "openai/gpt-5", sent_text(2000, "[email-0a1b2c3d]"));
    for (auto _ : state) {
        auto held = file.privacy.lock();
        benchmark::DoNotOptimize(list_privacy_log(*held->store));
    }
}
BENCHMARK(BM_ListPrivacyLogOf5000Rows)->Unit(benchmark::kMillisecond);

void BM_SearchPrivacyLog500RowsOf200k(benchmark::State& state) {
    LogFile file;
    PlaceholderStore& store = file.store();
    const std::string token = mint_placeholder(store, PrivacyCategory::name, Json("Ana Silva"));
    const std::string sent = sent_text(200'000, token);
    for (int i = 0; i < 500; ++i)
        (void)insert_privacy_log(store, 1700000000, 1, "tool", "t", "openai/gpt-5", sent);
    for (auto _ : state) {
        auto held = file.privacy.lock();
        benchmark::DoNotOptimize(search_privacy_log(*held->store, "SILVA"));
    }
}
BENCHMARK(BM_SearchPrivacyLog500RowsOf200k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
