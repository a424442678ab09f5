// The published-pages card and the share menu (tasks; the site is read on the pool, the links on up to eight
// threads): every page of the person's site, or those of the app open in a task, each with the library app
// it was published from.
#include <nlohmann/json.hpp>

#include "app/account/site.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/site_answers.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

struct LinkedPage {
    api::SitePage page;
    std::optional<std::int64_t> app_id;
};

std::expected<std::vector<LinkedPage>, std::string> read_pages(AppState& state) {
    auto client = TRY(publish_client(state));
    auto site = TRY(fetch_site_info(*client));
    complete_page_urls(site);
    std::vector<std::string> keys;
    keys.reserve(site.pages.size());
    for (const api::SitePage& page : site.pages) keys.push_back(published_meta_key(page.slug));
    const std::vector<PageLink> owners = page_owners(keys, *state.store);
    std::vector<LinkedPage> linked;
    linked.reserve(site.pages.size());
    for (std::size_t i = 0; i < site.pages.size(); ++i)
        linked.push_back(
            {std::move(site.pages[i]), owners[i].present ? owners[i].app_id : std::optional<std::int64_t>()});
    return linked;
}

OrderedJson page_entry(const LinkedPage& linked) {
    OrderedJson out = site_page_json(linked.page);
    out["app_id"] = linked.app_id ? OrderedJson(*linked.app_id) : OrderedJson(nullptr);
    return out;
}

CommandResult published_pages(const CommandCall& call) {
    TRY(read_authorized(call));
    auto pages = read_pages(call.app());
    if (!pages) return std::unexpected(std::move(pages.error()));
    OrderedJson list = OrderedJson::array();
    for (const LinkedPage& page : *pages) list.push_back(page_entry(page));
    OrderedJson out = OrderedJson::object();
    out["pages"] = std::move(list);
    return out;
}

CommandResult current_app_pages(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto app_id = current_app_id_now(call.app(), std::get<0>(args));
    if (!app_id) return std::unexpected(std::move(app_id.error()));
    auto pages = TRY(read_pages(call.app()));
    OrderedJson list = OrderedJson::array();
    for (const LinkedPage& page : pages)
        if (page.app_id == *app_id) list.push_back(page_entry(page));
    return list;
}

}  // namespace

void register_published_page_commands(CommandRegistry& registry, AppServices&) {
    registry.add("published_pages", published_pages);
    registry.add("current_app_pages", current_app_pages);
}

}  // namespace brelin
