// The vault: one password derivation (target under 1 s on one core), re-sealing 1,000 connector secrets of a
// library file (300 ms), and sealing and opening one secret (20 µs).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/vault/vault_password.hpp"
#include "base/sealed.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Times the vault's cryptography at three scales: deriving a key from a password, moving a whole
// SQLite library from one key to another, and one seal followed by one unseal. Each benchmark
// makes its inputs before its loop, so only the work inside the loop is timed. The re-sealing one
// also carries state between iterations, since each pass starts from what the last one stored.
void BM_VaultPasswordDerivation(benchmark::State& state) {
    const std::uint8_t salt[kVaultSaltBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        auto key = derive_vault_key("correct horse battery", salt);
        if (!key) state.SkipWithError(key.error().c_str());
        benchmark::DoNotOptimize(key);
    }
}
// Fixed at one iteration, so the reported time is that of a single derivation.
BENCHMARK(BM_VaultPasswordDerivation)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ResealThousandSecrets(benchmark::State& state) {
    std::random_device rd;
    // The random suffix keeps runs from sharing a library folder.
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    auto store = open_sqlite_store((dir / "library.sqlite").string());
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return;
    }
    SecretKey old_key = SecretKey::random();
    SecretKey new_key = SecretKey::random();
    // 100 connectors with 10 values each give the 1,000 secrets.
    for (int c = 0; c < 100; ++c) {
        const std::string connector = "connector" + std::to_string(c);
        std::vector<ConnectorValue> values;
        for (int k = 0; k < 10; ++k) {
            const std::string key = "secret" + std::to_string(k);
            // The purpose is connector, slash, key, such as "connector7/secret3"; the callback
            // below unseals with the purpose the store hands it, so the two must agree.
            values.push_back({key, seal_with_key(old_key, connector + "/" + key, "a password of some length").value(),
                              true});
        }
        (void)(*store)->set_connector_values(connector, values);
    }
    for (auto _ : state) {
        auto done = (*store)->reseal(
            [&](const std::string& purpose, const std::string& sealed) -> std::expected<std::string, std::string> {
                auto plain = unseal_with_key(old_key, purpose, sealed);
                // Passes the unseal error on to reseal as the callback's own result.
                if (!plain) return plain;
                return seal_with_key(new_key, purpose, *plain);
            },
            {{"vault_mode", "password"}});
        if (!done) state.SkipWithError(done.error().c_str());
        // The stored secrets are now under new_key, so the swap makes it the old key of the next
        // pass; the callback captures both by reference and sees the change. Without it the second
        // pass would unseal with the wrong key.
        std::swap(old_key, new_key);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResealThousandSecrets)->Unit(benchmark::kMillisecond);

void BM_SealAndOpen(benchmark::State& state) {
    const SecretKey key = SecretKey::random();
    for (auto _ : state) {
        auto sealed = seal_with_key(key, "mail/password", "a password of some length");
        auto opened = unseal_with_key(key, "mail/password", *sealed);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_SealAndOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
