#pragma once
// Apps as the page's library lists read them: the app summary record with its fixed keys, and the brief
// listing that falls back to the whole list when a library (a server's) cannot give briefs.

#include <cstdint>
#include <vector>

#include "core/json.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace brelin {

// {"id", "title", "prompt", "use_count", "created_at", "last_used_at", "language", "public", "downloaded",
//  "category", "design_system", "completed"}, in this order; absent optional texts are null.
OrderedJson app_summary_json(const AppSummary& app);
OrderedJson app_summaries_json(const std::vector<AppSummary>& apps);

// The Store's `app_briefs` (first requests only), or, when that fails, the first `limit` apps of `list_apps`
// (whole request chains); the error of `list_apps` when both fail. Most recently used first.
StoreResult<std::vector<AppSummary>> briefs_with_fallback(Store& store, std::int64_t limit);

}  // namespace brelin
