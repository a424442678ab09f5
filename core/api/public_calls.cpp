#include "core/api/public_calls.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {
std::expected<std::vector<PublicApp>, std::string> fetch_all_public_apps(ApiClient& client) {
    auto answer = client.send(bearer_get("/v1/public/apps", kMaxPublicListBytes + 1));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    return read_answer(*answer, [](const Json& value) { return read_list(value, public_app_from_json); });
}

std::expected<std::optional<PublicApp>, std::string> get_public_app_info(ApiClient& client,
                                                                         std::string_view owner,
                                                                         std::int64_t id) {
    if (!client.public_pages) {
        auto all = fetch_all_public_apps(client);
        if (!all) return std::unexpected(std::move(all.error()));
        for (PublicApp& app : *all)
            if (app.owner == owner && app.id == id) return std::optional<PublicApp>(std::move(app));
        return std::nullopt;
    }
    auto answer = client.send(
        bearer_get(fmt::format("/v1/public/apps/{}/{}/info", path_segment(owner), id), kMaxRecordBytes + 1));
    if (!answer) {
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto app = read_answer(*answer, public_app_from_json);
    if (!app) return std::unexpected(std::move(app.error()));
    return std::optional<PublicApp>(std::move(*app));
}

std::expected<std::optional<PublicApp>, std::string> ApiClient::public_app_info(const std::string& owner,
                                                                                std::int64_t number) {
    return get_public_app_info(*this, owner, number);
}

}  // namespace brelin::api
