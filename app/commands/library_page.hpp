#pragma once
// One page of the library as the library window asks for it: the query read from the page's JSON, the page
// through the Store's `apps_page` or, where a library cannot page (an older server), built from the whole
// list of apps by the same rules, and the page's answer record.
//
// Thread-safe as the Store is. Calls the Store: run on the pool for blocking work.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/json.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace brelin {

// Apps on one page: none asked means this many, 0 counts as 1, more counts as this many.
inline constexpr std::int64_t kMaxAppsPage = 1000;

// The page's query object: "q", "kind", "sort", "category" (texts), "limit" (unsigned or null) and "offset"
// (unsigned); every key may be left out or null, other keys are ignored. Unsigned numbers too large for the
// Store's fields are clamped, so a far offset asks for nothing rather than wrapping round. The error names
// what is wrong.
std::expected<AppsQuery, std::string> apps_query_from_page(const Json& value);

// The Store's page, or, when `apps_page` fails for any reason, `page_from_all_apps`.
StoreResult<AppsPage> apps_page_with_fallback(Store& store, const AppsQuery& query);

// The page built from `list_apps` and `categories` (an empty list when that fails): filtered by words
// (lower-cased substrings of title and whole request chain), kind and category ("other" takes apps without a
// listed category), own apps before downloaded ones, then sorted; first requests only on the page.
StoreResult<AppsPage> page_from_all_apps(Store& store, const AppsQuery& query);

// {"apps", "next", "total", "all"}.
OrderedJson apps_page_json(const AppsPage& page);

}  // namespace brelin
