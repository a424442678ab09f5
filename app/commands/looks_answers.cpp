#include "app/commands/looks_answers.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/library/looks.hpp"

namespace brelin {

OrderedJson looks_list_answer(const std::vector<Json>& list) {
    OrderedJson answer = OrderedJson::array();
    for (const Json& entry : list) answer.push_back(OrderedJson(entry));
    return answer;
}

CommandResult public_looks_list(const CommandCall& call, api::PublicKind kind) {
    if (auto ok = read_authorized(call); !ok) return std::unexpected(ok.error());
    auto client = library_server(call.app());
    if (!client) return OrderedJson::array();
    auto list = api::get_public_list(*client, kind);
    if (!list) return std::unexpected(std::move(list.error()));
    return OrderedJson(*list);
}

CommandResult public_looks_entry(const CommandCall& call, api::PublicKind kind) {
    auto args = read_authorized(call, call.text("id"));
    if (!args) return std::unexpected(std::move(args.error()));
    auto client = library_server(call.app());
    if (!client) return OrderedJson();
    auto entry = api::get_public_entry(*client, kind, std::get<0>(*args));
    if (!entry) return std::unexpected(std::move(entry.error()));
    return *entry ? OrderedJson(**entry) : OrderedJson();
}

}  // namespace brelin
