// Privacy: opening a store of 100,000 tokens (target under 1.5 s), minting a new value (50 µs) and a known
// one (2 µs), sealing and opening 1 KB (5 µs each), and each detector over 1 MB of mixed text and over 1 MB
// of each adversarial text (within 2x of the mixed). Scrubbing 1 MB with 10,000 known values (50 ms), a
// request page of 10 and of 30 KB with them (the wait before every remote model request), an 8 MB tool result
// (400 ms) and 1 MB of adversarial text (within 2x of the first); building the automaton of 100,000 values
// (300 ms, its size under 100 MB); revealing 1 MB with 5,000 tokens (20 ms); a stream piece (20 µs);
// pseudonymizing 10,000 rows of 20 columns (300 ms). Restoring a 10 KB event payload without placeholders (20
// µs, no lock taken), writing a 200 KB log row (10 ms), listing over 5,000 log rows (100 ms) and searching
// 500 rows of 200 KB (1.5 s).

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_files.hpp"
#include "core/privacy/detectors.hpp"
#include "core/privacy/page_reveal.hpp"
#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_log.hpp"
#include "core/privacy/privacy_log_reading.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/result_masking.hpp"
#include "core/privacy/scrubbing.hpp"
#include "core/privacy/vault_sealing.hpp"
#include "core/text/aho_corasick.hpp"

namespace brelin {
namespace {

constexpr std::size_t kMegabyte = 1 << 20;

// Seals and opens with the real functions, under a key held only in this object's memory. A
// privacy file must therefore be reopened with the same vault that wrote it, which is why the
// fixtures below keep the folder and the vault together.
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
    // Even numbers become names and odd ones e-mail addresses, 50,000 distinct values of each.
    // They are saved together after the last one is minted. If opening or saving fails, `ready`
    // stays false and the benchmark reports an error instead of timing a partial file.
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
    // Built on the first call and kept for the whole run. The benchmark library may call a
    // benchmark function several times while it looks for an iteration count, and each call would
    // otherwise mint the 100,000 tokens again.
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
        // Every minted value was distinct, so a complete load has exactly 100,000 tokens. The
        // check keeps a partly read store from passing as a fast one.
        if (!store || (*store)->by_token.size() != 100'000) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_PrivacyOpenStore100kTokens)->Unit(benchmark::kMillisecond);

// An empty store in a folder of its own. The store is declared last and so destroyed first, while
// the vault and the folder with its file still exist. value() throws if the store cannot be
// opened.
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
        // The counter goes up on every iteration, so no address repeats and each call takes the
        // path for a new value.
        benchmark::DoNotOptimize(mint_placeholder(*open.store, PrivacyCategory::email,
                                                  Json(fmt::format("someone{}@example.org", ++n))));
        // Nothing is saved here, so the list of unsaved tokens would grow with the iteration
        // count. It is emptied every 10,000 mints with the clock stopped; the values themselves
        // stay known to the store.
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
    // Minted once before the loop, so each timed call finds the value already there.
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
    // Sealing happens outside the loop, so only the opening is timed. The purpose given here must
    // be the one given when opening.
    const std::string sealed = seal_with_key(key, "privacy/log", std::string(1024, 'x')).value();
    for (auto _ : state) benchmark::DoNotOptimize(unseal_with_key(key, "privacy/log", sealed));
}
BENCHMARK(BM_OpenOneKilobyte)->Unit(benchmark::kMicrosecond);

std::string repeat_to_megabyte(std::string_view unit) {
    std::string out;
    // The last unit can run past 1 MB by less than its own length, hence the extra room.
    out.reserve(kMegabyte + unit.size());
    while (out.size() < kMegabyte) out += unit;
    // Cuts to exactly 1 MB, even in the middle of a unit. The unit of 524,288 letters and an "@"
    // is added twice, giving 1,048,578 bytes; the cut drops the last two, so that text keeps a
    // single "@" in its middle.
    out.resize(kMegabyte);
    return out;
}

// Texts of 1 MB: a page of chat with personal data here and there, and four made to make searches slow.
const std::string& sample_text(int kind) {
    // The texts are built once, on the first call, and handed out by reference. Kind 0 is the
    // mixed text and kinds 1 to 4 are the adversarial ones; the index is not checked, so callers
    // must stay within 0 to 4.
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
    // The first argument picks the detector and the second the text. The registration below runs
    // all 25 pairs, so the detector list must have at least five entries.
    const Detector* detector = detectors()[static_cast<std::size_t>(state.range(0))];
    const std::string& text = sample_text(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto found = detector->find_all(text);
        if (!found) state.SkipWithError(found.error().c_str());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // The label tells the pairs apart in the report: text 0 is shown as "mixed", text 3 as
    // "adversarial 3", each after the detector's category.
    state.SetLabel(std::string(category_name(detector->category())) +
                   (state.range(1) == 0 ? " mixed" : " adversarial " + std::to_string(state.range(1))));
}
BENCHMARK(BM_PrivacyDetector)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

// A privacy file with `known` names tokenised, open in a privacy state of its own.
struct KnownValues {
    // The lock is held throughout, and the path is set before the store is opened from it.
    // tokens[i] is the placeholder for name(i), which the reveal benchmarks rely on. With `known`
    // at 0 the store is opened but stays empty.
    explicit KnownValues(int known) {
        auto held = privacy.lock();
        set_privacy_db_path(held, path());
        auto store = open_privacy_store(held, vault);
        if (!store) return;
        for (int i = 0; i < known; ++i)
            tokens.push_back(mint_placeholder(**store, PrivacyCategory::name, Json(name(i))));
        save_after_use(**store);
        ready = true;
    }
    // The multiplication scatters the surnames so that neighbouring names do not share one:
    // name(1) is "Person1 Surname7919", and name(13) is "Person13 Surname2944", since 13 * 7919 =
    // 102,947 and the remainder is 2,944. For the numbers used here, below 100,000, the product
    // fits in an int.
    static std::string name(int i) { return fmt::format("Person{} Surname{}", i, i * 7919 % 100'003); }
    std::filesystem::path path() const { return folder.path / "privacy.sqlite"; }

    bench::TempFolder folder{"brelin-privacy-scrub"};
    BenchVault vault;
    SharedPrivacy privacy;
    std::vector<std::string> tokens;
    bool ready = false;
};

// Chat text with a known name every few sentences.
std::string text_with_names(std::size_t size, int known) {
    std::string out;
    out.reserve(size + 256);
    for (int i = 0; out.size() < size; ++i) {
        // The slice starts at 0, 40 and so on up to 240, so neighbouring pieces differ.
        out += sample_text(0).substr(static_cast<std::size_t>(i % 7) * 40, 200);
        // Steps through the names 37 apart. As 37 and 10,000 share no factor, every known name
        // would come up before one repeats: i = 1 gives name 37 and i = 271 gives name 27. `known`
        // must not be 0, because it is the divisor.
        out += " Ask " + KnownValues::name(i * 37 % known) + " about it. ";
    }
    // The cut gives the exact size asked for and may split the last name, which then no longer
    // matches a known value.
    out.resize(size);
    return out;
}

// The shared body of the scrub benchmarks: the caller builds the store and the text, and only the
// scrubbing itself is timed.
void run_scrub(benchmark::State& state, KnownValues& known, const std::string& text) {
    if (!known.ready) {
        state.SkipWithError("could not make the store");
        return;
    }
    for (auto _ : state) {
        auto scrubbed = scrub_text(known.privacy, known.path(), known.vault, text);
        if (!scrubbed) state.SkipWithError(scrubbed.error().c_str());
        benchmark::DoNotOptimize(scrubbed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ScrubOneMegabyteWith10kKnownValues(benchmark::State& state) {
    KnownValues known(10'000);
    run_scrub(state, known, text_with_names(kMegabyte, 10'000));
}
BENCHMARK(BM_ScrubOneMegabyteWith10kKnownValues)->Unit(benchmark::kMillisecond);

void BM_ScrubEightMegabyteToolResult(benchmark::State& state) {
    KnownValues known(10'000);
    std::string result = "{\"columns\":[\"name\",\"email\",\"note\"],\"rows\":[";
    // The names repeat after 10,000 rows and are all known. The e-mail addresses are new in each
    // row and none was minted in the setup, so the known values alone do not cover them.
    for (int i = 0; result.size() < 8 * kMegabyte; ++i)
        result += fmt::format(
            R"({{"name":"{}","email":"person{}@example.org","note":"order {} of 2024, 12.50 EUR"}},)",
            KnownValues::name(i % 10'000), i, i);
    // Each row ends with a comma, so an empty object closes the list and keeps the result valid
    // JSON.
    result += "{}]}";
    run_scrub(state, known, result);
}
BENCHMARK(BM_ScrubEightMegabyteToolResult)->Unit(benchmark::kMillisecond);

// A request page as a person sends it (10 and 30 KB) against 10,000 known values: the scrub every remote
// model request waits for.
void BM_ScrubRequestPage(benchmark::State& state) {
    KnownValues known(10'000);
    // The argument counts units of 1,024 bytes, so 10 gives a page of 10,240 bytes.
    run_scrub(state, known, text_with_names(static_cast<std::size_t>(state.range(0)) * 1024, 10'000));
}
BENCHMARK(BM_ScrubRequestPage)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// Near misses of the known values, runs of one letter, of "[" and of "a.", and digit runs.
void BM_ScrubAdversarialMegabyte(benchmark::State& state) {
    KnownValues known(10'000);
    std::string text;
    for (int i = 0; text.size() < kMegabyte; ++i) {
        std::string near = KnownValues::name(i % 10'000);
        // Two kinds of near miss for each name. For name 1, "Person1 Surname791x" fails only at
        // its last character, while "Person1 Surname7919x" holds the whole value but runs on into
        // a longer word.
        near.back() = 'x';
        text += near + " " + KnownValues::name(i % 10'000) + "x " + std::string(200, 'a') + " " +
                std::string(100, '[') + " " + sample_text(2).substr(0, 200) + " " +
                sample_text(3).substr(0, 160) + " ";
    }
    text.resize(kMegabyte);
    run_scrub(state, known, text);
}
BENCHMARK(BM_ScrubAdversarialMegabyte)->Unit(benchmark::kMillisecond);

void BM_BuildAutomatonOf100kValues(benchmark::State& state) {
    std::vector<std::string> values;
    // Half addresses and half names, all distinct, so the automaton really holds 100,000 patterns.
    for (int i = 0; i < 100'000; ++i)
        values.push_back(i % 2 ? fmt::format("person{}@example.org", i) : KnownValues::name(i));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Built inside the loop because the construction is what is measured; freeing the previous
        // automaton is part of the time too.
        AhoCorasick automaton(values);
        bytes = automaton.memory_bytes();
        benchmark::DoNotOptimize(automaton);
    }
    // Counts a megabyte as 1,000,000 bytes, unlike kMegabyte.
    state.counters["automaton_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildAutomatonOf100kValues)->Unit(benchmark::kMillisecond);

void BM_RevealOneMegabyteWith5000Tokens(benchmark::State& state) {
    KnownValues known(5'000);
    std::string text;
    // Takes the tokens in turn, each after up to 180 bytes of chat whose start moves by one byte
    // over 50 positions, so the surrounding text varies.
    for (std::size_t i = 0; text.size() < kMegabyte; ++i)
        text += sample_text(0).substr(i % 50, 180) + " " + known.tokens[i % known.tokens.size()] + " ";
    text.resize(kMegabyte);
    // Counted after the cut, so a token split at the end of the text is not reported.
    std::size_t tokens = find_placeholders(text).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(reveal_in_text(known.privacy, known.path(), known.vault, text));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_RevealOneMegabyteWith5000Tokens)->Unit(benchmark::kMillisecond);

void BM_RevealStreamPiece(benchmark::State& state) {
    KnownValues known(5'000);
    // The piece holds one complete placeholder and ends in "[na", which could be the start of
    // another one whose rest has not arrived yet.
    const std::string piece = "Sure, here is what " + known.tokens[42] + " ordered last week [na";
    std::string buffer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            reveal_stream_piece(known.privacy, known.path(), known.vault, buffer, piece));
        // The buffer carries text from one piece to the next. Emptying it makes every iteration
        // start like the first piece of a stream.
        buffer.clear();
    }
}
BENCHMARK(BM_RevealStreamPiece)->Unit(benchmark::kMicrosecond);

void BM_PseudonymizeTenThousandRows(benchmark::State& state) {
    // No names are known beforehand; the fixture only supplies an open store.
    KnownValues known(0);
    PrivacySettings settings;
    settings.mode = PrivacyMode::pseudonymize;
    Json result = Json::object();
    const std::vector<std::string> columns = {"id",      "first_name", "last_name",  "email",   "phone",
                                              "city",    "PostalCode", "birth_date", "notes",   "iban",
                                              "total",   "created",    "status",     "tax_id",  "address",
                                              "country", "score",      "mobile",     "company", "remarks"};
    result["columns"] = columns;
    Json rows = Json::array();
    for (int r = 0; r < 10'000; ++r) {
        Json row = Json::object();
        for (std::size_t c = 0; c < columns.size(); ++c)
            row[columns[c]] = c == 0 || c == 10 ? Json(r) : Json(fmt::format("{}-{}", columns[c], r % 3000));
        rows.push_back(std::move(row));
    }
    result["rows"] = std::move(rows);
    const Json arguments = {{"sql", "SELECT * FROM customers"}};
    ColumnCache cache;
    for (auto _ : state) {
        state.PauseTiming();
        // The masking takes over the result it is given, so each iteration needs a fresh copy,
        // made with the clock stopped.
        Json copy = result;
        state.ResumeTiming();
        // mask_query_result takes the held lock, so the lock is taken and the path set first. Both
        // are part of the measured time.
        auto held = known.privacy.lock();
        set_privacy_db_path(held, known.path());
        auto masked = mask_query_result(held, known.vault, cache, "sqlite", "sqlite_query", arguments,
                                        settings, std::nullopt, std::move(copy));
        if (!masked) state.SkipWithError(masked.error().c_str());
        benchmark::DoNotOptimize(masked);
    }
}
BENCHMARK(BM_PseudonymizeTenThousandRows)->Unit(benchmark::kMillisecond);

// ---- the privacy log and real values in events ----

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
    BenchVault vault;
    SharedPrivacy privacy;
    std::filesystem::path path() const { return folder.path / "privacy.sqlite"; }
    // Opens the store on first use and returns it by reference; it stays owned by the privacy
    // state, so it lives no longer than this object. The lock is released on return, which lets
    // the benchmarks take it again in their loops.
    PlaceholderStore& store() {
        auto held = privacy.lock();
        set_privacy_db_path(held, path());
        return *open_privacy_store(held, vault).value();
    }
};

void BM_EmitEventWithoutPlaceholders(benchmark::State& state) {
    LogFile file;
    // The payload has nothing to restore, so it stays the same and can be reused in every
    // iteration. The benchmark does not open a store beforehand either.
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
    // Each iteration adds another row to the same file, so the log grows during the run.
    for (auto _ : state)
        write_privacy_log(file.privacy, file.path(), file.vault, 7, "tool", "sqlite_query", "anthropic/claude",
                          sent);
}
BENCHMARK(BM_WritePrivacyLogRow200k)->Unit(benchmark::kMillisecond);

void BM_ListPrivacyLogOf5000Rows(benchmark::State& state) {
    LogFile file;
    PlaceholderStore& store = file.store();
    // The fixture is filled in one transaction: 5,000 commits, each synced, would cost more than the listing.
    (void)store.conn->exec_sql("BEGIN");
    // The rows form 1,000 groups of five that share a number: rows 0 to 4 have 0 and rows 5 to 9
    // have 1. The first of each group is a "request" and the other four are "tool" rows.
    for (int i = 0; i < 5000; ++i)
        (void)insert_privacy_log(store, 1700000000, static_cast<std::uint64_t>(i / 5), i % 5 ? "tool" : "request",
                                 "t", "openai/gpt-5", sent_text(2000, "[email-0a1b2c3d]"));
    (void)store.conn->exec_sql("COMMIT");
    for (auto _ : state) {
        // Takes the lock for each listing and reads through the state's own store, the one filled
        // above.
        auto held = file.privacy.lock();
        benchmark::DoNotOptimize(list_privacy_log(*held->store));
    }
}
BENCHMARK(BM_ListPrivacyLogOf5000Rows)->Unit(benchmark::kMillisecond);

void BM_SearchPrivacyLog500RowsOf200k(benchmark::State& state) {
    LogFile file;
    PlaceholderStore& store = file.store();
    // The logged text holds only this token, not the name. The term "SILVA" can therefore match
    // only through the value behind the token, and only if case is ignored.
    const std::string token = mint_placeholder(store, PrivacyCategory::name, Json("Ana Silva"));
    const std::string sent = sent_text(200'000, token);
    (void)store.conn->exec_sql("BEGIN");
    // All 500 rows hold the same text, which makes about 100 MB for each search to go through.
    for (int i = 0; i < 500; ++i)
        (void)insert_privacy_log(store, 1700000000, 1, "tool", "t", "openai/gpt-5", sent);
    (void)store.conn->exec_sql("COMMIT");
    for (auto _ : state) {
        auto held = file.privacy.lock();
        benchmark::DoNotOptimize(search_privacy_log(*held->store, "SILVA"));
    }
}
BENCHMARK(BM_SearchPrivacyLog500RowsOf200k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
