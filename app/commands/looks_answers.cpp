/*
 * Answers look queries as JSON: a given list is copied entry by entry, while the public queries
 * first check authorization, then ask the library server, passing its errors on through TRY.
 */
#include "app/commands/looks_answers.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/library/looks.hpp"
#include "base/try.hpp"

namespace brelin {

OrderedJson looks_list_answer(const std::vector<Json>& list) {
    OrderedJson answer = OrderedJson::array();
    for (const Json& entry : list) answer.push_back(OrderedJson(entry));
    return answer;
}

CommandResult public_looks_list(const CommandCall& call, api::PublicKind kind) {
    TRY(read_authorized(call));
    auto client = library_server(call.app());
    if (!client) return OrderedJson::array();
    auto list = TRY(api::get_public_list(*client, kind));
    return OrderedJson(list);
}

CommandResult public_looks_entry(const CommandCall& call, api::PublicKind kind) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto client = library_server(call.app());
    if (!client) return OrderedJson();
    auto entry = TRY(api::get_public_entry(*client, kind, std::get<0>(args)));
    // An entry the server does not have gives the same null as having no library server, so the
    // page cannot tell them apart.
    return entry ? OrderedJson(*entry) : OrderedJson();
}

}  // namespace brelin
