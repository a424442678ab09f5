#include "app/commands/download_cards.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "base/try.hpp"

namespace brelin {

CommandResult cancel_download(speech::DownloadRegistry& downloads, const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    downloads.cancel(std::get<0>(args));
    return OrderedJson(nullptr);
}

OrderedJson list_and_id(OrderedJson list, std::string id) {
    OrderedJson answer = OrderedJson::array();
    answer.push_back(std::move(list));
    answer.push_back(std::move(id));
    return answer;
}

}  // namespace brelin
