/*
 * Turns a request template, the saved settings and a call's arguments into one HTTP request, and
 * its answer into a JSON object. run_plugin_request leads: it builds and checks the address, adds
 * query, headers and body, sends through the one shared client, reads the answer up to a limit and
 * picks the part that result_path names. The address is checked after the settings and arguments
 * are filled in, so the host test sees the real target. Rendering gives none when an argument is
 * missing or null, and each caller decides what that leaves out. The shared client is the state
 * kept between calls, guarded by a mutex.
 */
#include "core/connectors/plugin/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin {

namespace {

using Failure = std::unexpected<std::string>;

// An argument as text: true and false, a number as JSON writes it, a string as it is; none for the rest.
std::optional<std::string> template_value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    // The JSON text of a number has no quotes, so 5 becomes \"5\" and 1.5 becomes \"1.5\".
    if (value.is_number()) return to_json_text(value);
    return std::nullopt;
}

const Json* find_argument(const Json& arguments, std::string_view name) {
    // Arguments may be null for a call or a connection test without any; each name is then simply
    // not found.
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(name);
    return found == arguments.end() ? nullptr : &*found;
}

std::optional<Json> render_value(const Json& value, const TemplateContext& context,
                                 const ConnectorValues& values, const Json& arguments, int depth) {
    if (value.is_string()) {
        auto pieces = parse_template(value.get_ref<const std::string&>(), context);
        if (!pieces) return Json(value);  // checked when compiled; kept as written should it ever fail
        // A string that is nothing but one argument takes the argument's own JSON value, so 5
        // stays a number and a list stays a list. With text around it, the string goes through
        // render_template and stays a string.
        if (pieces->size() == 1 && pieces->front().kind == TemplatePiece::Kind::Arg) {
            const Json* argument = find_argument(arguments, pieces->front().text);
            // None tells the array or object above to leave this item out, so an optional argument
            // that was not given does not reach the server as null.
            if (!argument || argument->is_null()) return std::nullopt;
            return *argument;
        }
        auto text = render_template(*pieces, values, arguments, false);
        if (!text) return std::nullopt;
        return Json(std::move(*text));
    }
    // The body was bounded in depth when compiled; the guard keeps the walk finite whatever it holds.
    if (static_cast<std::size_t>(depth) > kMaxJsonDepth) return Json(nullptr);
    if (value.is_array()) {
        // Left-out items close up: three items whose second is missing give an array of two.
        Json out = Json::array();
        for (const Json& item : value)
            if (auto rendered = render_value(item, context, values, arguments, depth + 1))
                out.push_back(std::move(*rendered));
        return out;
    }
    if (value.is_object()) {
        // Only values are rendered; a member's name is copied as it stands. An object that loses
        // all its members stays as an empty object.
        Json out = Json::object();
        for (const auto& [key, item] : value.items())
            if (auto rendered = render_value(item, context, values, arguments, depth + 1))
                out[key] = std::move(*rendered);
        return out;
    }
    return value;
}

bool is_this_computer(std::string_view host) {
    // Exact spellings, so the host must already be in lower case, and the IPv6 form counts with
    // its brackets.
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (pattern.starts_with("*.")) {
            // The dot stays in the suffix, so \"*.example.com\" accepts \"api.example.com\" but
            // neither \"myexample.com\" nor \"example.com\" itself, which needs its own entry.
            const std::string_view rest = std::string_view(pattern).substr(1);  // ".example.com"
            if (host.size() > rest.size() && host.ends_with(rest)) return true;
        } else if (host == pattern) {
            return true;
        }
    }
    return false;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// A header value may hold any byte but control characters other than tab.
bool header_value_ok(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without the cast, and UTF-8 text would be refused. Carriage return and
        // newline are refused, so a value cannot start another header.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// Serves both the query and a form body. The separator depends on what was already written, so a
// skipped first pair leaves no leading `&`.
std::string form_pairs(const NamedTemplates& pairs, const ConnectorValues& values, const Json& arguments) {
    std::string out;
    for (const auto& [name, pieces] : pairs) {
        auto text = render_template(pieces, values, arguments, false);
        // A pair whose argument is missing goes away with its name. A setting that is not saved
        // renders as empty text instead, so its pair stays as `name=`.
        if (!text) continue;
        if (!out.empty()) out += '&';
        out += web::form_urlencode(name) + "=" + web::form_urlencode(*text);
    }
    return out;
}

// The client's own failure text without the address, which may hold keys.
std::string without_address(std::string text, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        // An empty text is found at any position and erasing it changes nothing, so the loop below
        // would not end.
        if (address.empty()) continue;
        for (std::size_t at = text.find(address); at != std::string::npos; at = text.find(address, at))
            text.erase(at, address.size());
    }
    return text;
}

// Follows the path one segment at a time: `items`, `0`, `name` in {\"items\":[{\"name\":\"x\"}]}
// gives \"x\". An empty path gives the whole answer, and one missing step fails with the full path
// in the message.
std::expected<Json, std::string> walk_result_path(Json answer, const std::vector<std::string>& path) {
    const Json* at = &answer;
    for (const std::string& segment : path) {
        const Json* next = nullptr;
        if (at->is_object()) {
            auto found = at->find(segment);
            if (found != at->end()) next = &*found;
        } else if (at->is_array()) {
            std::string_view digits = segment;
            // One leading plus sign is accepted, so `+2` means index 2; a lone `+` leaves no
            // digits and fails.
            if (digits.starts_with('+')) digits.remove_prefix(1);
            std::size_t index = 0;
            bool ok = !digits.empty();
            for (const char c : digits) {
                // The bound is tested before multiplying, so index * 10 + 9 still fits and a very
                // long number fails instead of wrapping round to a valid index.
                if (c < '0' || c > '9' || index > (std::numeric_limits<std::size_t>::max() - 9) / 10) {
                    ok = false;
                    break;
                }
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (ok && index < at->size()) next = &(*at)[index];
        }
        if (!next) return Failure(fmt::format("The answer has no `{}`.", join(path, ".")));
        at = next;
    }
    // `at` points into `answer`, a local value, so a part of it is copied out before the function
    // ends.
    if (at == &answer) return answer;
    return Json(*at);
}

}  // namespace

std::expected<std::shared_ptr<http::Client>, std::string> plugin_http_client() {
    static std::mutex mutex;
    static std::shared_ptr<http::Client>* shared = new std::shared_ptr<http::Client>;  // lives until exit
    // Held through the opening too, so two first calls at once cannot create two clients.
    std::lock_guard lock(mutex);
    if (*shared) return *shared;
    http::ClientOptions options;
    options.user_agent = "MoxAlt/" + std::string(kAppVersion);
    options.connect_timeout = std::chrono::seconds(15);
    options.timeout = std::chrono::seconds(30);
    // A followed redirect could lead to a host that was not matched against allowed_hosts, so the
    // client must hand the 3xx answer back; run_plugin_request then reports it.
    options.max_redirects = 0;
    auto client = http::Client::open(std::move(options));
    // Nothing is stored on failure, so the next call tries again.
    if (!client) return Failure(std::move(client.error()));
    *shared = std::move(*client);
    return *shared;
}

// Joins the pieces into one text. One missing argument makes the whole result none, not just its
// piece, because a half-filled address or header would mean something else.
std::optional<std::string> render_template(const Template& pieces, const ConnectorValues& values,
                                           const Json& arguments, bool encode) {
    std::string out;
    for (const TemplatePiece& piece : pieces) {
        switch (piece.kind) {
            case TemplatePiece::Kind::Text:
                out += piece.text;
                break;
            case TemplatePiece::Kind::Setting:
                // A setting that was not saved adds nothing and is no failure.
                if (auto found = values.find(piece.text); found != values.end()) out += found->second;
                break;
            case TemplatePiece::Kind::Arg: {
                const Json* argument = find_argument(arguments, piece.text);
                if (!argument) return std::nullopt;
                auto text = template_value_text(*argument);
                if (!text) return std::nullopt;
                // Only arguments are encoded, and only for the address. A slash in an argument
                // thus stays data and does not add a path segment, while a setting goes in as it
                // stands and can carry a whole base address.
                out += encode ? web::percent_encode(*text, "-._~") : *text;
                break;
            }
        }
    }
    return out;
}

Json render_json_body(const Json& body, const TemplateContext& context, const ConnectorValues& values,
                      const Json& arguments) {
    auto rendered = render_value(body, context, values, arguments, 0);
    // None comes back when the body as a whole is one argument that was not given; an empty object
    // is sent then.
    return rendered ? std::move(*rendered) : Json::object();
}

std::expected<web::Url, std::string> plugin_request_url(const PluginSpec& plugin,
                                                        const RequestTemplate& request,
                                                        const ConnectorValues& values,
                                                        const Json& arguments) {
    const auto filled = render_template(request.url, values, arguments, true);
    if (!filled) return Failure(std::string("The address is incomplete."));
    // A view into `filled`, which must stay alive for as long as the text is used.
    const std::string_view text = trim_white(*filled);
    auto url = web::parse_url(text);
    if (!url)
        return Failure(fmt::format("The address `{}` is not valid: {}. Check the settings in /connectors.",
                                   text, url.error()));
    if (!url->userinfo.empty())
        return Failure(std::string("The address must not contain a user name or password."));
    if (url->host.empty()) return Failure(std::string("The address has no host."));
    // Host names ignore case and may end in a dot, so \"API.Example.com.\" is compared as
    // \"api.example.com\". This copy serves the checks and messages; the returned address is not
    // changed.
    std::string host = to_ascii_lower(url->host);
    while (host.ends_with('.')) host.pop_back();
    // Plain http to this computer passes this test but must still be listed in allowed_hosts
    // below.
    if (url->scheme != "https" && !(url->scheme == "http" && is_this_computer(host)))
        return Failure(fmt::format("{}: only https is allowed (http only for this computer).", host));
    if (!host_allowed(host, plugin.allowed_hosts))
        return Failure(
            fmt::format("{} is not one of the hosts this connector may call ({}). Check the server address "
                        "in /connectors.",
                        host, join(plugin.allowed_hosts, ", ")));
    return url;
}

// A coroutine that takes references: the caller must keep the plugin, request, context, values and
// arguments alive until the await is over.
asio::awaitable<std::expected<Json, std::string>> run_plugin_request(const PluginSpec& plugin,
                                                                     const RequestTemplate& request,
                                                                     const TemplateContext& context,
                                                                     const ConnectorValues& values,
                                                                     const Json& arguments) {
    auto url = plugin_request_url(plugin, request, values, arguments);
    if (!url) co_return Failure(std::move(url.error()));

    // The address as the parser wrote it: the host that passed the check is the host connected to. A
    // fragment is never sent.
    std::string address = url->href.substr(0, url->href.find('#'));
    // An address may already hold a query. Adding a=1 to `/p` gives `/p?a=1`, to `/p?` gives
    // `/p?a=1` without a second mark, and to `/p?x=2` gives `/p?x=2&a=1`.
    if (const std::string query = form_pairs(request.query, values, arguments); !query.empty()) {
        if (!url->query)
            address += '?';
        else if (!url->query->empty())
            address += '&';
        address += query;
    }

    http::Request outgoing;
    outgoing.method = request.method;
    outgoing.url = address;
    for (const auto& [name, pieces] : request.headers) {
        auto value = render_template(pieces, values, arguments, false);
        // A header whose argument is missing is left out, not sent empty.
        if (!value) continue;
        if (!header_value_ok(*value))
            co_return Failure(fmt::format("The value for header `{}` is not valid.", name));
        outgoing.add_header(name, std::move(*value));
    }
    // Must run after the template's headers were added, since a content type set there wins over
    // the default.
    const auto set_content_type = [&outgoing](std::string type) {
        if (!http::find_header(outgoing.headers, "content-type"))
            outgoing.add_header("content-type", std::move(type));
    };
    if (request.body.kind == RequestBody::Kind::Form) {
        outgoing.body = form_pairs(request.body.form, values, arguments);
        set_content_type("application/x-www-form-urlencoded");
    } else if (request.body.kind == RequestBody::Kind::Json) {
        outgoing.body = to_json_text(render_json_body(request.body.json, context, values, arguments));
        set_content_type("application/json");
    }

    auto client = plugin_http_client();
    if (!client) co_return Failure(std::move(client.error()));
    // The longer address comes first. If the parsed one were erased before it, the added query
    // would stay behind in the text.
    const std::vector<std::string> addresses{address, url->href};
    auto response = co_await (*client)->send(std::move(outgoing));
    if (!response) co_return Failure(without_address(std::move(response.error()), addresses));

    // Read no further than the bound: a larger answer is refused whatever its status.
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return Failure(without_address(std::move(chunk.error()), addresses));
        // An empty optional marks the end of the body; an error was dealt with just above.
        if (!*chunk) break;
        body += **chunk;
        // Tested after each chunk, so the body held can pass the limit by at most one chunk. The
        // size in the message is what was read so far, not the full length of the answer.
        if (body.size() > kMaxAnswerBytes)
            co_return Failure(fmt::format("The answer is too large ({} bytes).", body.size()));
    }

    const int status = response->status();
    // Comes before the general status test, which would otherwise take a redirect and quote its
    // body.
    if (status >= 300 && status <= 399)
        co_return Failure(
            fmt::format("The server answered with a redirect (HTTP {}), which is not followed.", status));
    if (status < 200 || status > 299)
        co_return Failure(
            fmt::format("{} answered HTTP {}: {}", plugin.name, status, error_excerpt(utf8_lossy(body))));
    // Nothing to parse, as with a 204, so the status itself becomes the answer: {\"status\": 204}.
    if (body.empty()) co_return Json{{"status", status}};
    if (auto parsed = parse_json(body)) {
        auto reached = walk_result_path(std::move(*parsed), request.result_path);
        if (!reached) co_return Failure(std::move(reached.error()));
        // Callers get an object from each successful way out: a list or a single value found at
        // the path is wrapped under `result`.
        if (reached->is_object()) co_return std::move(*reached);
        co_return Json{{"result", std::move(*reached)}};
    }
    // A body that is not JSON is still a success. The result path does not apply to it, and the
    // text is cut by characters, not bytes.
    co_return Json{{"text", first_chars(utf8_lossy(body), kMaxAnswerChars)}};
}

std::string mask_secret_values(std::string text, std::span<const FieldDef> fields,
                               const ConnectorValues& values) {
    static constexpr std::string_view kMask = "•••";
    for (const FieldDef& field : fields) {
        if (field.kind != FieldKind::Password) continue;
        auto found = values.find(field.key);
        // A very short value would also match ordinary words and digits and garble the message, so
        // under four bytes nothing is masked. This also keeps an empty value out of the search
        // below.
        if (found == values.end() || found->second.size() < 4) continue;
        const std::string& secret = found->second;
        // The search goes on after the inserted mask, so it ends even for a secret that itself
        // occurs in the mask.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask);
    }
    return text;
}

// Makes a server's error text fit for one line of a message: control characters go, at most 300
// characters stay, and white space at the ends is trimmed last.
std::string error_excerpt(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    for (const char32_t c : utf8_decode(text)) {
        // Dropped characters do not count towards the 300. Line breaks go without a space in their
        // place, so \"a\", newline, \"b\" becomes \"ab\".
        if (c < 32 || (c >= 127 && c <= 159)) continue;
        if (count == 300) break;
        // Whole code points are counted and written back, so the cut cannot split a UTF-8
        // sequence; the result may hold more than 300 bytes.
        utf8_append(kept, c);
        ++count;
    }
    return std::string(trim_white(kept));
}

}  // namespace brelin
