// Looking back over the library and the request history: ranking saved apps against a new request, the
// request history grouped into conversations, and the recent distinct requests.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/ranking.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/text_cache.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

constexpr std::string_view kRankCandidates =
    "SELECT id, title, prompt, use_count, created_at, last_used_at, language, public, category, "
    "design_system, completed FROM apps INDEXED BY apps_live WHERE owner = owner() AND deleted_at IS NULL "
    "ORDER BY last_used_at DESC, id DESC LIMIT 5000";
// The same candidates from `apps_live` alone, without their chains.
constexpr std::string_view kRankCandidatesIndexed =
    "SELECT id, title, use_count, created_at, last_used_at, language, public, category, design_system, "
    "completed FROM apps INDEXED BY apps_live WHERE owner = owner() AND deleted_at IS NULL "
    "ORDER BY last_used_at DESC, id DESC LIMIT 5000";
constexpr std::string_view kChainOf = "SELECT prompt FROM apps WHERE id = ?1";
constexpr std::string_view kThreadRows =
    "SELECT p.text, r.text, t.duration_ms, "
    "t.input_tokens + t.output_tokens + t.cache_read + t.cache_write, NULLIF(t.model, '') "
    "FROM prompts p LEFT JOIN prompts r ON r.id = p.root_id "
    "LEFT JOIN turns t ON t.prompt_id = p.id "
    "WHERE p.owner = owner() AND trim(p.text) <> '' ORDER BY p.id DESC, t.id DESC LIMIT 5000";
// The requests before a given id, newest first, a batch at a time: the distinct ones are taken from the
// newest until there are enough, so that a long history is not read and grouped whole.
constexpr std::string_view kRecentPrompts =
    "SELECT id, text FROM prompts INDEXED BY prompts_owner WHERE owner = owner() AND id < ?1 "
    "AND trim(text) <> '' AND substr(ltrim(text), 1, 1) NOT IN ('/', '\\') ORDER BY id DESC LIMIT ?2";
constexpr std::int64_t kRecentBatch = 1000;

// A ranking candidate; ranked results are never "downloaded".
StoreResult<AppSummary> candidate_from_row(const Row& row) {
    AppSummary r;
    r.id = TRY(col_int(row, 0));
    r.title = TRY(col_text(row, 1));
    r.prompt = TRY(col_text(row, 2));
    r.use_count = TRY(col_int(row, 3));
    r.created_at = TRY(col_int(row, 4));
    r.last_used_at = TRY(col_int(row, 5));
    r.language = TRY(col_opt_text(row, 6));
    r.public_ = TRY(col_bool(row, 7));
    r.category = TRY(col_opt_text(row, 8));
    r.design_system = TRY(col_opt_text(row, 9));
    r.completed = TRY(col_bool(row, 10));
    return r;
}

StoreResult<AppSummary> candidate_from_index(const Row& row) {
    AppSummary r;
    r.id = TRY(col_int(row, 0));
    r.title = TRY(col_text(row, 1));
    r.use_count = TRY(col_int(row, 2));
    r.created_at = TRY(col_int(row, 3));
    r.last_used_at = TRY(col_int(row, 4));
    r.language = TRY(col_opt_text(row, 5));
    r.public_ = TRY(col_bool(row, 6));
    r.category = TRY(col_opt_text(row, 7));
    r.design_system = TRY(col_opt_text(row, 8));
    r.completed = TRY(col_bool(row, 9));
    return r;
}

// A request that is a slash command, not something asked of the model.
bool is_command(std::string_view text) {
    const std::string_view rest = trim_white(text);
    return !rest.empty() && (rest.front() == '/' || rest.front() == '\\');
}

}  // namespace

StoreResult<std::vector<Ranked>> SqliteStore::rank(const std::string& request, float threshold,
                                                   std::size_t limit) {
    if (limit == 0) return std::vector<Ranked>();
    TextCache& cache = *shared_->text_cache;
    std::lock_guard ranking(cache.mutex);
    AppScorer scorer(request, &cache.book);
    if (!scorer.scores_read_chains()) return rank_reading_chains(scorer, threshold, limit);

    auto read = TRY(cached_rank_candidates(cache));
    std::vector<AppSummary>& candidates = read;

    std::vector<std::pair<std::size_t, float>> kept;
    std::vector<std::int64_t> ids;
    ids.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ids.push_back(candidates[i].id);
        const auto app = cache.apps.find(candidates[i].id);
        if (app == cache.apps.end()) continue;
        // A chain's first request always ends before a joint's space: its words are the chain's first ones.
        if (!app->second.chain.cut_between_words) continue;
        const float score = scorer.score_reaching(app->second.title, app->second.chain, threshold);
        if (score >= threshold) kept.emplace_back(i, score);  // false for NaN
    }
    cache.keep_only(ids);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (kept.size() > limit) kept.resize(limit);

    std::vector<Ranked> ranked;
    ranked.reserve(kept.size());
    auto conn = lock_store_for_owner();
    for (const auto& [index, score] : kept) {
        Ranked r{std::move(candidates[index])};
        auto chain = TRY(conn->query_opt(kChainOf, {r.id}));
        if (!chain) continue;  // deleted meanwhile
        auto text = col_text(*chain, 0);
        if (!text) continue;
        r.prompt = std::move(*text);
        r.score = score;
        ranked.push_back(std::move(r));
    }
    return ranked;
}

// The candidates come from the index alone; only the chains of apps not read before (or changed since) are
// read from their rows, a batch at a time under the connection lock, and broken into words after it is
// released. A change made while the lock is free is told to the cache by its triggers (or by the file's
// stamp), and the next call drops what it made stale.
StoreResult<std::vector<AppSummary>> SqliteStore::cached_rank_candidates(TextCache& cache) {
    constexpr std::size_t kChainsAtOnce = 250;
    std::vector<AppSummary> candidates;
    {
        auto conn = lock_store_for_owner();
        auto stamp = TRY(conn->stamp());
        cache.apply_changes(stamp);
        auto read = conn->each_row(kRankCandidatesIndexed, {}, [&](const Row& row) -> StoreResult<void> {
            auto app = candidate_from_index(row);
            if (app) candidates.push_back(std::move(*app));  // an unreadable row is passed over, not fatal
            return {};
        });
        if (!read) return std::unexpected(read.error());
    }
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!cache.apps.contains(candidates[i].id)) missing.push_back(i);
    }
    for (std::size_t from = 0; from < missing.size(); from += kChainsAtOnce) {
        std::vector<std::pair<std::size_t, std::string>> unread;
        {
            auto conn = lock_store_for_owner();
            for (std::size_t k = from; k < std::min(from + kChainsAtOnce, missing.size()); ++k) {
                auto chain = TRY(conn->query_opt(kChainOf, {candidates[missing[k]].id}));
                if (!chain) continue;
                auto text = col_text(*chain, 0);
                if (text) unread.emplace_back(missing[k], std::move(*text));
            }
        }
        for (auto& [index, chain] : unread) {
            const AppSummary& app = candidates[index];
            TextCache::App& kept = cache.apps[app.id];
            cache.book.read(app.title, app.title.size(), kept.title);
            cache.book.read(chain, first_request(chain).size(), kept.chain);
        }
    }
    return candidates;
}

void SqliteStore::warm_up_ranking() {
    build_search_index();
    TextCache& cache = *shared_->text_cache;
    std::lock_guard ranking(cache.mutex);
    (void)cached_rank_candidates(cache);  // a failure leaves the work to the first ranking
}

// Ranking for a request too long for the word book's scoring: every chain is read from its row.
StoreResult<std::vector<Ranked>> SqliteStore::rank_reading_chains(AppScorer& scorer, float threshold,
                                                                  std::size_t limit) {
    // The candidates are read under the connection lock; scoring them, the long part, runs after it is
    // released, so that other calls on the library do not wait for it.
    std::vector<AppSummary> candidates;
    auto read =
        lock_store_for_owner()->each_row(kRankCandidates, {}, [&](const Row& row) -> StoreResult<void> {
            auto app = candidate_from_row(row);
            if (app) candidates.push_back(std::move(*app));  // an unreadable row is passed over, not fatal
            return {};
        });
    if (!read) return std::unexpected(read.error());

    // Each call of first_app_reaching resumes after the app the last one found, so every candidate is scored
    // once.
    std::vector<std::pair<std::size_t, float>> kept;
    for (std::size_t next = 0; next < candidates.size();) {
        const std::span<const AppSummary> rest(candidates.data() + next, candidates.size() - next);
        auto found = first_app_reaching(rest, threshold, scorer);
        if (!found) break;
        kept.emplace_back(next + found->first, found->second);
        next += found->first + 1;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (kept.size() > limit) kept.resize(limit);

    std::vector<Ranked> ranked;
    ranked.reserve(kept.size());
    for (const auto& [index, score] : kept) {
        Ranked r{std::move(candidates[index])};
        r.score = score;
        ranked.push_back(std::move(r));
    }
    return ranked;
}

StoreResult<std::vector<PromptThread>> SqliteStore::prompt_threads(std::size_t limit) {
    auto conn = lock_store_for_owner();
    auto rows = TRY(conn->query(kThreadRows));

    std::vector<PromptThread> threads;
    std::unordered_map<std::string, std::size_t> by_text;
    std::unordered_set<std::string> listed;  // a thread's place, a NUL, a follow-up's text
    for (const Row& row : rows) {
        std::string text;
        std::optional<std::string> root;
        std::optional<std::int64_t> ms, tokens;
        std::optional<std::string> model;
        text = TRY(col_text(row, 0));
        root = TRY(col_opt_text(row, 1));
        ms = TRY(col_opt_int(row, 2));
        tokens = TRY(col_opt_int(row, 3));
        model = TRY(col_opt_text(row, 4));
        if (is_command(text)) continue;

        const bool follow_up = root && !is_command(*root) && *root != text;
        const std::string& key = follow_up ? *root : text;
        auto [it, added] = by_text.try_emplace(key, threads.size());
        if (added) threads.push_back(PromptThread{key, {}, {}});
        PromptThread& thread = threads[it->second];
        if (ms && tokens && !thread.costs.contains(text))
            thread.costs.emplace(text, PromptCost{*ms, *tokens, std::move(model)});
        if (follow_up && listed.insert(std::to_string(it->second) + '\0' + text).second)
            thread.follow_ups.push_back(std::move(text));
    }
    if (threads.size() > limit) threads.resize(limit);
    for (PromptThread& thread : threads) std::reverse(thread.follow_ups.begin(), thread.follow_ups.end());
    return threads;
}

StoreResult<std::vector<std::string>> SqliteStore::recent_prompts(std::size_t limit) {
    // Each text once, at the place of its newest occurrence.
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    auto conn = lock_store_for_owner();
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t read = kRecentBatch; texts.size() < limit && read == kRecentBatch;) {
        read = 0;
        auto ok =
            conn->each_row(kRecentPrompts, {before, kRecentBatch}, [&](const Row& row) -> StoreResult<void> {
                ++read;
                before = TRY(col_int(row, 0));
                std::string text = TRY(col_text(row, 1));
                if (texts.size() < limit && seen.insert(text).second) texts.push_back(std::move(text));
                return {};
            });
        if (!ok) return std::unexpected(ok.error());
    }
    return texts;
}

}  // namespace brelin
