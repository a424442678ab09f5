// The account card's commands: the account's picture, the month's usage and deleting the account. The
// account lives on the maker's server: the library server's client when the library is there, else (for
// the picture only) the web-app client with the stored web session. Tasks: the server calls block the pool.
#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/auth.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/secrets/secrets.hpp"
#include "app/state/state.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

constexpr std::size_t kMaxPictureText = 409600;
constexpr std::string_view kPictureTooLarge = "The picture is too large.";
constexpr std::string_view kPictureUnreadable = "The picture could not be read.";
constexpr std::string_view kPictureType = "The picture must be a PNG, JPEG or WebP image.";
constexpr std::string_view kSignInForPicture = "Sign in to an account to give it a picture.";
constexpr std::string_view kSignInToServer = "Sign in to your Brelin server first.";

struct Picture {
    std::string media_type;
    std::string bytes;
};

// A "data:<type>;base64,<bytes>" URL of a PNG, JPEG or WebP picture, checked in the page's order of texts.
std::expected<Picture, std::string> read_picture(std::string_view text) {
    if (text.size() > kMaxPictureText) return std::unexpected(std::string(kPictureTooLarge));
    std::size_t comma = text.find(',');
    if (!text.starts_with("data:") || comma == std::string_view::npos)
        return std::unexpected(std::string(kPictureUnreadable));
    std::string_view head = text.substr(5, comma - 5);
    if (!head.ends_with(";base64")) return std::unexpected(std::string(kPictureUnreadable));
    std::string_view type = head.substr(0, head.size() - 7);
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp")
        return std::unexpected(std::string(kPictureType));
    std::optional<std::string> bytes = base64_decode(text.substr(comma + 1));
    if (!bytes) return std::unexpected(std::string(kPictureUnreadable));
    return Picture{std::string(type), std::move(*bytes)};
}

// The library server's client while it is signed in; null otherwise.
std::shared_ptr<api::ApiClient> signed_in_library_client(AppState& state) {
    auto client = library_api_client(state);
    return client && client->is_signed_in() ? client : nullptr;
}

// The client that keeps the account's picture: the library server's when signed in there; without a
// library server the web-app client when a web session is stored. Null when nobody is signed in; an error
// when the web-app client cannot be made.
std::expected<std::shared_ptr<api::ApiClient>, std::string> picture_client(AppState& state) {
    if (state.api) return signed_in_library_client(state);
    if (!web_session_token(state.services.credentials.get())) return nullptr;
    return web_app_client(state);
}

CommandResult set_avatar(const CommandCall& call) {
    auto args = TRY(read_token_checked(call, call.optional_text("picture")));
    auto& [text] = args;
    std::optional<Picture> picture;
    if (text) {
        auto read = TRY(read_picture(*text));
        picture = std::move(read);
    }
    auto client = TRY(picture_client(call.app()));
    if (!client) return std::unexpected(std::string(kSignInForPicture));
    TRY(picture ? api::put_avatar(*client, picture->media_type, picture->bytes)
                : api::delete_avatar(*client));
    return OrderedJson(nullptr);
}

CommandResult get_avatar(const CommandCall& call) {
    TRY(read_token_checked(call));
    auto client = TRY(picture_client(call.app()));
    if (!client) return OrderedJson(nullptr);
    auto picture = TRY(api::get_avatar(*client));
    return text_or_null(picture);
}

CommandResult account_usage(const CommandCall& call) {
    TRY(read_token_checked(call));
    auto client = signed_in_library_client(call.app());
    if (!client) return OrderedJson(nullptr);
    auto usage = TRY(api::get_usage(*client));
    if (!usage) return OrderedJson(nullptr);
    return std::move(*usage);
}

CommandResult delete_account(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("email")));
    AppState& state = call.app();
    auto client = signed_in_library_client(state);
    if (!client) return std::unexpected(std::string(kSignInToServer));
    TRY(api::delete_account(*client, std::get<0>(args)));
    forget_session(state);
    return build_status(state);
}

}  // namespace

void register_account_commands(CommandRegistry& registry, AppServices&) {
    registry.add("set_avatar", set_avatar);
    registry.add("get_avatar", get_avatar);
    registry.add("account_usage", account_usage);
    registry.add("delete_account", delete_account);
}

}  // namespace brelin
