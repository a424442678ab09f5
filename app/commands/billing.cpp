// Billing: the account's billing record for the page (billing_status), the server's billing page opened in
// the person's browser (open_billing), and the commands of an app-store build, which sell nothing here
// (store_packs, store_buy). Credit is sold by the library server; the back end keeps no billing state.
//
// Tasks: the server calls block the pool for blocking work.
#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/external_url.hpp"
#include "app/state/state.hpp"
#include "app/updates/update_host.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/account_calls.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

constexpr std::string_view kSignInFirst = "Sign in to your Brelin server first.";
constexpr std::string_view kBuyInStore = "Buy credit in the store you installed Brelin from.";
constexpr std::string_view kNoBillingPage = "The server sent no billing page.";
constexpr std::string_view kNotAWebPage = "The server sent an address that is not a web page.";
constexpr std::string_view kNoPurchases = "Purchases aren't available here.";
constexpr std::string_view kNotABillingRecord = "The server sent a billing record that is not a JSON object.";

OrderedJson not_selling() {
    OrderedJson record = OrderedJson::object();
    record["payments"] = false;
    return record;
}

bool is_store_build(const AppServices& services) {
    return update_host(services).settings().store_build;
}

// The library server's client while it is signed in; null otherwise.
std::shared_ptr<api::ApiClient> signed_in_client(AppState& state) {
    auto client = library_api_client(state);
    return client && client->is_signed_in() ? client : nullptr;
}

// POST "/v1/billing/link": the billing page's address as the server wrote it.
std::expected<std::string, std::string> billing_link(api::ApiClient& client) {
    api::Call call;
    call.method = "POST";
    call.path = "/v1/billing/link";
    call.bearer = true;
    call.max_body = api::kMaxRecordBytes;
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.call_error(answer.error()));
    auto value = TRY(api::answer_json(*answer));
    auto url = value.is_object() ? value.find("url") : value.end();
    if (!value.is_object() || url == value.end() || !url->is_string())
        return std::unexpected(std::string(kNoBillingPage));
    return url->get<std::string>();
}

// The address as the address bar reads it, when it is a web page: https, or http on this computer. Words
// that the reader would turn into a web search are no address from the server.
std::expected<std::string, std::string> billing_page_address(std::string_view written) {
    auto url = TRY(web::normalize_address(written));
    const bool searched = url.href.starts_with(web::kWebSearchAddress) &&
                          !trim_white(written).starts_with(web::kWebSearchAddress);
    const bool local_http = url.scheme == "http" && (url.host == "localhost" || url.host == "127.0.0.1");
    if (searched || (url.scheme != "https" && !local_http)) return std::unexpected(std::string(kNotAWebPage));
    return url.href;
}

CommandResult billing_status(const AppServices& services, const CommandCall& call) {
    TRY(read_token_checked(call));
    AppState& state = call.app();
    if (is_store_build(services)) return not_selling();
    auto client = signed_in_client(state);
    if (!client) return not_selling();
    auto record = api::get_billing(*client);
    if (!record) return std::unexpected(record.error());
    if (!*record) return not_selling();
    // The page reads members of the record: anything else (a list, a text, null) is no billing record.
    if (!(*record)->is_object()) return std::unexpected(std::string(kNotABillingRecord));
    return OrderedJson(std::move(**record));
}

CommandResult open_billing(AppServices& services, const CommandCall& call) {
    TRY(read_authorized(call));
    AppState& state = call.app();
    if (is_store_build(services)) return std::unexpected(std::string(kBuyInStore));
    auto client = signed_in_client(state);
    if (!client) return std::unexpected(std::string(kSignInFirst));
    auto link = TRY(billing_link(*client));
    auto address = TRY(billing_page_address(link));
    TRY(open_external_url(services, address));
    return OrderedJson(nullptr);
}

// The billing record asked for its failure alone: this build sells no app-store packs.
std::expected<void, std::string> ask_billing(AppState& state) {
    auto client = signed_in_client(state);
    if (!client) return std::unexpected(std::string(kSignInFirst));
    TRY(api::get_billing(*client));
    return {};
}

CommandResult store_packs(const CommandCall& call) {
    TRY(read_authorized(call));
    TRY(ask_billing(call.app()));
    return OrderedJson::array();
}

CommandResult store_buy(const CommandCall& call) {
    // The product is read as the page sends it; nothing is sold here.
    TRY(read_authorized(call, call.optional_text("productId")));
    TRY(ask_billing(call.app()));
    return std::unexpected(std::string(kNoPurchases));
}

}  // namespace

void register_billing_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("billing_status",
                 [&services](const CommandCall& call) { return billing_status(services, call); });
    registry.add("open_billing",
                 [&services](const CommandCall& call) { return open_billing(services, call); });
    registry.add("store_packs", store_packs);
    registry.add("store_buy", store_buy);
}

}  // namespace brelin
