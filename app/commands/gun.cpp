// The page's identity in the shared data (tasks; their server calls block the pool): which account it is,
// where the relay is, and the account's key pair, kept in step between this computer's credential store and
// the server's copy, whose copy wins. The pair is made by the page; here it is only carried and kept. Its
// private members go only to the account's own server and back to the host page, never into a text.
#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/secrets.hpp"
#include "app/site.hpp"
#include "app/state.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/shared_calls.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotKeyPairText = "That is not a key pair.";
constexpr std::array<const char*, 4> kPairMembers = {"pub", "priv", "epub", "epriv"};

// The account signed in on the sharing client's server.
std::expected<AuthUser, std::string> signed_in_account(api::ApiClient& client) {
    auto user = api::get_auth_me(client);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!*user) return std::unexpected(std::string(kSignInToShareText));
    return std::move(**user);
}

std::optional<Json> local_pair(CredentialStore* credentials, const std::string& entry) {
    std::optional<std::string> stored = read_named_secret(credentials, entry);
    if (!stored || stored->empty()) return std::nullopt;
    auto pair = parse_json(*stored);
    if (!pair) return std::nullopt;
    return std::move(*pair);
}

// The owner record: nothing reads it back here, and its failure is no failure of the command.
void note_owner(Store& store, const std::string& account, const Json& pair) {
    if (!pair.is_object()) return;
    auto pub = pair.find("pub");
    if (pub != pair.end() && pub->is_string())
        store.meta_set("gun-owner:" + account, pub->get<std::string>());
}

CommandResult gun_identity(const CommandCall& call) {
    if (auto ok = read_authorized(call); !ok) return std::unexpected(std::move(ok.error()));
    AppState& state = call.app();
    auto client = share_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    auto account = signed_in_account(**client);
    if (!account) return std::unexpected(std::move(account.error()));

    OrderedJson out = OrderedJson::object();
    out["account"] = account->id;
    if (!(*client)->gun_relay) {
        out["relay"] = nullptr;
        out["arbiter"] = nullptr;
        out["pair"] = nullptr;
        return out;
    }
    CredentialStore* credentials = state.services.credentials.get();
    const std::string entry = gun_pair_entry((*client)->base_url, account->id);
    std::optional<Json> local = local_pair(credentials, entry);
    auto server = api::get_gun_pair(**client);
    if (!server) return std::unexpected(std::move(server.error()));

    std::optional<Json> pair;
    if (*server) {
        if (!local || *local != **server) {
            if (auto kept = store_named_secret(credentials, entry, to_json_text(**server)); !kept)
                return std::unexpected(std::move(kept.error()));
        }
        pair = std::move(**server);
    } else if (local) {
        if (auto sent = api::put_gun_key(**client, *local); !sent)
            return std::unexpected(std::move(sent.error()));
        pair = std::move(*local);
    }
    if (pair) note_owner(*state.store, account->id, *pair);
    out["relay"] = *(*client)->gun_relay;
    out["arbiter"] = text_or_null((*client)->gun_arbiter);
    out["pair"] = pair ? OrderedJson(*pair) : OrderedJson(nullptr);
    return out;
}

CommandResult gun_identity_save(const CommandCall& call) {
    if (auto ok = read_authorized(call); !ok) return std::unexpected(std::move(ok.error()));
    AppState& state = call.app();
    auto client = share_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    const Json& given = call.raw("pair");
    Json pair = Json::object();
    for (const char* member : kPairMembers) {
        auto it = given.is_object() ? given.find(member) : given.end();
        if (!given.is_object() || it == given.end() || !it->is_string())
            return std::unexpected(std::string(kNotKeyPairText));
        pair[member] = *it;
    }
    auto account = signed_in_account(**client);
    if (!account) return std::unexpected(std::move(account.error()));
    if (auto sent = api::put_gun_key(**client, pair); !sent) return std::unexpected(std::move(sent.error()));
    const std::string entry = gun_pair_entry((*client)->base_url, account->id);
    if (auto kept = store_named_secret(state.services.credentials.get(), entry, to_json_text(pair)); !kept)
        return std::unexpected(std::move(kept.error()));
    note_owner(*state.store, account->id, pair);
    return OrderedJson(nullptr);
}

}  // namespace

void register_gun_commands(CommandRegistry& registry, AppServices&) {
    registry.add("gun_identity", gun_identity);
    registry.add("gun_identity_save", gun_identity_save);
}

}  // namespace brelin
