// Privacy: opening a store of 100,000 tokens (target under 1.5 s), minting a new value (50 µs) and a known
// one (2 µs), sealing and opening 1 KB (5 µs each), and each detector over 1 MB of mixed text and over 1 MB
// of each adversarial text (within 2x of the mixed).

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_files.hpp"
#include "core/privacy/detectors.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin {
namespace {

constexpr std::size_t kMegabyte = 1 << 20;

class BenchVault final : public VaultSealing {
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

// A privacy file holding 100,000 tokens of names and e-mail addresses, made once.
struct FullStore {
    FullStore() {
        auto store = open_placeholder_store(path(), vault);
        if (!store) return;
        for (int i = 0; i < 100'000; ++i) {
            const PrivacyCategory category = i % 2 ? PrivacyCategory::email : PrivacyCategory::name;
            mint_placeholder(
                **store, category,
                Json(i % 2 ? fmt::format("person{}@example.org", i) : fmt::format("Person Number {}", i)));
        }
        ready = save_placeholders(**store).has_value();
    }
    std::filesystem::path path() const { return folder.path / "privacy.sqlite"; }

    bench::TempFolder folder{"brelin-privacy-bench"};
    BenchVault vault;
    bool ready = false;
};

FullStore& full_store() {
    static FullStore store;
    return store;
}

void BM_PrivacyOpenStore100kTokens(benchmark::State& state) {
    FullStore& full = full_store();
    if (!full.ready) {
        state.SkipWithError("could not make the store");
        return;
    }
    for (auto _ : state) {
        auto store = open_placeholder_store(full.path(), full.vault);
        if (!store || (*store)->by_token.size() != 100'000) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_PrivacyOpenStore100kTokens)->Unit(benchmark::kMillisecond);

struct OpenStore {
    OpenStore() { store = std::move(open_placeholder_store(folder.path / "privacy.sqlite", vault).value()); }
    bench::TempFolder folder{"brelin-privacy-mint"};
    BenchVault vault;
    std::unique_ptr<PlaceholderStore> store;
};

void BM_PrivacyMintNewValue(benchmark::State& state) {
    OpenStore open;
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mint_placeholder(*open.store, PrivacyCategory::email,
                                                  Json(fmt::format("someone{}@example.org", ++n))));
        if (open.store->pending.size() == 10'000) {
            state.PauseTiming();
            open.store->pending.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PrivacyMintNewValue)->Unit(benchmark::kMicrosecond);

void BM_PrivacyMintKnownValue(benchmark::State& state) {
    OpenStore open;
    const Json value("ana@example.org");
    mint_placeholder(*open.store, PrivacyCategory::email, value);
    for (auto _ : state)
        benchmark::DoNotOptimize(mint_placeholder(*open.store, PrivacyCategory::email, value));
}
BENCHMARK(BM_PrivacyMintKnownValue)->Unit(benchmark::kMicrosecond);

void BM_SealOneKilobyte(benchmark::State& state) {
    const SecretKey key = SecretKey::random();
    const std::string plain(1024, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(seal_with_key(key, "privacy/log", plain));
}
BENCHMARK(BM_SealOneKilobyte)->Unit(benchmark::kMicrosecond);

void BM_OpenOneKilobyte(benchmark::State& state) {
    const SecretKey key = SecretKey::random();
    const std::string sealed = seal_with_key(key, "privacy/log", std::string(1024, 'x')).value();
    for (auto _ : state) benchmark::DoNotOptimize(unseal_with_key(key, "privacy/log", sealed));
}
BENCHMARK(BM_OpenOneKilobyte)->Unit(benchmark::kMicrosecond);

std::string repeat_to_megabyte(std::string_view unit) {
    std::string out;
    out.reserve(kMegabyte + unit.size());
    while (out.size() < kMegabyte) out += unit;
    out.resize(kMegabyte);
    return out;
}

// Texts of 1 MB: a page of chat with personal data here and there, and four made to make searches slow.
const std::string& sample_text(int kind) {
    static const std::string texts[] = {
        repeat_to_megabyte(
            "Hello, please send the invoice to ana.silva@example.org and call +351 21 123 4567 before "
            "Friday. "
            "Her IBAN is GB82 WEST 1234 5698 7654 32, card 4111 1111 1111 1111, tax number 123456789. "
            "The meeting moved to 14:30; bring the 2024 figures (about 1,234,567.89 in total). "),
        // letters before a far "@"
        repeat_to_megabyte(std::string(kMegabyte / 2, 'a') + "@"),
        repeat_to_megabyte("a."),
        repeat_to_megabyte(
            "12345678901234567890123456789012345678901234567890123456789012345678901234567890 "),
        repeat_to_megabyte("1 2 3 4 5 6 7 8 9 0 "),
    };
    return texts[kind];
}

void BM_PrivacyDetector(benchmark::State& state) {
    const Detector* detector = detectors()[static_cast<std::size_t>(state.range(0))];
    const std::string& text = sample_text(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto found = detector->find_all(text);
        if (!found) state.SkipWithError(found.error().c_str());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::string(category_name(detector->category())) +
                   (state.range(1) == 0 ? " mixed" : " adversarial " + std::to_string(state.range(1))));
}
BENCHMARK(BM_PrivacyDetector)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
