#pragma once
// Masking the results of the SQL connectors' tools before the model sees them, by the privacy settings of the
// call's connection. pseudonymize: personal values become placeholder tokens (postcodes keep three
// characters, birth dates their year, free-text notes are withheld); private: no row at all, a summary of
// each column, or the groups of an aggregate that counts at least kMinGroup. Schema results are annotated
// so the model knows beforehand which columns are protected. Each connection's classified schema is kept in a
// column cache.
//
// The caller holds the privacy lock with the state pointed at the privacy file, and uses the one column cache
// of the process only under it; it runs on the pool for blocking work (SQLite and the vault).

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/privacy/column_classes.hpp"
#include "core/privacy/connection_privacy.hpp"
#include "core/privacy/privacy_state.hpp"

namespace brelin {

class VaultSealing;

// The classified schema of each connection key, made by a schema tool or the first query of the key, replaced
// by the next schema tool and dropped by a statement that changes the structure; kept for the process, never
// on disk. An entry is shared and never changed, so a call keeps using one that is dropped meanwhile.
struct ColumnCache {
    std::map<std::string, std::shared_ptr<const std::vector<SchemaTable>>, std::less<>> entries;
};

inline constexpr std::string_view kPrivateSchemaNote =
    "Private mode: query results come back as a summary of each column, never as rows. Aggregates (GROUP BY) "
    "without personal columns and with COUNT(*) AS n come back as rows, leaving out groups with n < 5.";
inline constexpr std::string_view kPseudonymizeSchemaNote =
    "Columns marked `privacy` come back as placeholders like [name-1a2b3c4d] (or generalized, or withheld). "
    "A "
    "placeholder stands for one real value: pass it in `params` to match it exactly.";

// The texts for the model about a private result: the summary, and the groups left out of an aggregate.
std::string private_summary_note();
std::string aggregate_note(std::size_t withheld);
// How a column of the category is shown: "placeholder", "generalized: first 3 characters", ...
std::string_view column_treatment(std::uint8_t category);

// The key of a connection in the column cache: connector, the call's "database" and "connection" (trimmed,
// in lower case) and both column lists, joined by zero bytes.
std::string connection_of_call(std::string_view connector, const Json& arguments,
                               const PrivacySettings& settings);
// Whether the cache holds the connection's classified schema (else the caller fetches the schema first).
bool column_cache_has(const PrivacyGuard& held, const ColumnCache& cache, std::string_view key);

// The result as the model may see it ("origins" always removed), or the open-failure text when pseudonymizing
// needs the store and it will not open. `schema` is the connection's schema result that the caller fetched
// when the cache had none.
std::expected<Json, std::string> mask_query_result(const PrivacyGuard& held, VaultSealing& vault,
                                                   ColumnCache& cache, std::string_view connector,
                                                   std::string_view tool, const Json& arguments,
                                                   const PrivacySettings& settings,
                                                   const std::optional<Json>& schema, Json result);

}  // namespace brelin
