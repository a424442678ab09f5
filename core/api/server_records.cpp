/*
 * Turns parsed JSON answers into typed records, or into an error text. Most readers share one
 * pattern: a RecordReader takes the value and the list of field names, fields are read by their
 * position in that list into a local record, and finish gives back either the record or the fault.
 * The results of the field calls are not looked at, so finish is where a fault comes out. Readers
 * nest, as when session_from_json passes auth_user_from_json as the reader of one field. The two
 * answers with several shapes, rpc_answer_from_json and sign_in_poll_from_json, first inspect the
 * value to choose a shape and then read it.
 */
#include "core/api/server_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {
namespace {

// Has the shape of a field reader, so auth_user_from_json can pass it to the RecordReader. A value
// that read_text refuses keeps that error; which names map to which role is left to
// role_from_text.
std::expected<Role, std::string> read_role(const Json& value) {
    auto text = read_text(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return role_from_text(*text);
}

}  // namespace

std::expected<WireError, std::string> wire_error_from_json(const Json& value) {
    // The numbers in the calls below are positions in this list: 0 is "kind", 1 is "message".
    // Inserting or reordering a name here means renumbering the calls, in this reader and in the
    // others.
    RecordReader r(value, "WireError", {"kind", "message"});
    WireError error;
    r.required(0, error.kind, read_text);
    r.required(1, error.message, read_text);
    return r.finish(std::move(error));
}

std::expected<RpcAnswer, std::string> rpc_answer_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "enum RpcAnswer"));
    // Exactly one member is allowed: {} fails with length 0, and {"ok": 1, "error": {}} fails with
    // length 2 rather than letting one of them win. It also guarantees that begin() below points
    // at a member.
    if (value.size() != 1)
        return std::unexpected(
            fmt::format("invalid length {}, expected map containing 1 entry", value.size()));
    const auto first = value.begin();
    const std::string& name = first.key();
    const Json& member = first.value();
    // The alternative is chosen by index and the payload is taken unread, so {"ok": null} is a
    // success that holds null.
    if (name == "ok") return RpcAnswer(std::in_place_index<0>, member);
    if (name == "error") {
        // Two levels of failure stay apart: a malformed error object makes the whole read fail,
        // while a well-formed one is a successful read whose variant holds the WireError.
        auto error = wire_error_from_json(member);
        if (!error) return std::unexpected(std::move(error.error()));
        return RpcAnswer(std::move(*error));
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected `ok` or `error`", name));
}

std::expected<Release, std::string> release_from_json(const Json& value) {
    RecordReader r(value, "Release", {"latest", "minimum", "url", "notes"});
    Release release;
    r.required(0, release.latest, read_text);
    r.defaulted(1, release.minimum, read_text);
    r.defaulted(2, release.url, read_text);
    r.defaulted(3, release.notes, read_text);
    return r.finish(std::move(release));
}

std::expected<Releases, std::string> releases_from_json(const Json& value) {
    RecordReader r(value, "Releases", {"desktop", "ios", "android"});
    Releases releases;
    r.optional_or_none(0, releases.desktop, release_from_json);
    r.optional_or_none(1, releases.ios, release_from_json);
    r.optional_or_none(2, releases.android, release_from_json);
    return r.finish(std::move(releases));
}

std::expected<Health, std::string> health_from_json(const Json& value) {
    // Thirteen names, positions 0 to 12. Only the first three are required; for plain fields that
    // may be missing, the initialisers in Health hold the defaults, such as ratings and chat on
    // and mail off.
    RecordReader r(value, "Health",
                   {"name", "version", "protocol", "auth", "ratings", "chat", "mail", "max_upload", "release",
                    "releases", "public_pages", "gun_relay", "gun_arbiter"});
    Health health;
    r.required(0, health.name, read_text);
    r.required(1, health.version, read_text);
    r.required(2, health.protocol, read_u32);
    // read_list also needs a reader for its elements, so the lambda fits it to the one-argument
    // form that field readers have.
    r.defaulted(3, health.auth, [](const Json& v) { return read_list(v, read_text); });
    r.defaulted(4, health.ratings, read_bool);
    r.defaulted(5, health.chat, read_bool);
    r.defaulted(6, health.mail, read_bool);
    r.defaulted(7, health.max_upload, read_u64);
    r.optional_or_none(8, health.release, release_from_json);
    r.defaulted(9, health.releases, releases_from_json);
    r.defaulted(10, health.public_pages, read_bool);
    r.optional_or_none(11, health.gun_relay, read_text);
    r.optional_or_none(12, health.gun_arbiter, read_text);
    return r.finish(std::move(health));
}

std::expected<SignInStart, std::string> sign_in_start_from_json(const Json& value) {
    RecordReader r(value, "SignInStart", {"login_id", "poll_key", "url", "code"});
    SignInStart start;
    r.required(0, start.login_id, read_text);
    r.required(1, start.poll_key, read_text);
    r.required(2, start.url, read_text);
    r.defaulted(3, start.code, read_text);
    return r.finish(std::move(start));
}

std::expected<AuthUser, std::string> auth_user_from_json(const Json& value) {
    RecordReader r(value, "AuthUser", {"id", "email", "name", "role"});
    AuthUser user;
    r.required(0, user.id, read_text);
    r.required(1, user.email, read_text);
    r.required(2, user.name, read_text);
    r.defaulted(3, user.role, read_role);
    return r.finish(std::move(user));
}

std::expected<Session, std::string> session_from_json(const Json& value) {
    RecordReader r(value, "Session", {"token", "user"});
    Session session;
    r.required(0, session.token, read_text);
    r.required(1, session.user, auth_user_from_json);
    return r.finish(std::move(session));
}

std::expected<SignInPoll, std::string> sign_in_poll_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum SignInPoll"));
    auto tag = value.find("status");
    if (tag == value.end()) return std::unexpected(missing_field("status"));
    // Must come before get_ref, which throws when the value is not a string; faults here are
    // reported through the return value.
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    const auto& status = tag->get_ref<const std::string&>();
    // Other members beside the status are not looked at for a pending answer.
    if (status == "pending") return SignInPending{};
    if (status == "ok") {
        // The token and user sit beside "status" in the same object, so the whole value is read
        // again, not a nested member. The fields are those of session_from_json, but the reader is
        // given the name of the poll.
        RecordReader r(value, "SignInPoll", {"token", "user"}, false);
        Session session;
        r.required(0, session.token, read_text);
        r.required(1, session.user, auth_user_from_json);
        // finish yields a Session, not the variant, so the result is unwrapped here and either its
        // error or its record is wrapped again.
        auto read = r.finish(std::move(session));
        if (!read) return std::unexpected(std::move(read.error()));
        return SignInPoll(std::move(*read));
    }
    if (status == "error") {
        RecordReader r(value, "SignInPoll", {"message"}, false);
        SignInFailed failed;
        r.required(0, failed.message, read_text);
        auto read = r.finish(std::move(failed));
        if (!read) return std::unexpected(std::move(read.error()));
        return SignInPoll(std::move(*read));
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `pending`, `ok`, `error`", status));
}

std::expected<ModelLogin, std::string> model_login_from_json(const Json& value) {
    RecordReader r(value, "ModelLogin",
                   {"provider", "name", "base_url", "api_key", "model", "context_window"});
    ModelLogin login;
    r.required(0, login.provider, read_text);
    r.required(1, login.name, read_text);
    // Defaulted texts: absent reads as none (the default), null is refused.
    auto text_or_absent = [&r](std::size_t i, std::optional<std::string>& out) {
        std::string text;
        // An absent field leaves the optional empty, while a present "" gives an optional that
        // holds an empty text. Calling defaulted without this test would lose that difference. A
        // refused value needs no handling here, since finish reports it.
        if (r.slot(i) == nullptr) return;
        r.defaulted(i, text, read_text);
        out = std::move(text);
    };
    text_or_absent(2, login.base_url);
    text_or_absent(3, login.api_key);
    text_or_absent(4, login.model);
    r.defaulted(5, login.context_window, read_u64);
    return r.finish(std::move(login));
}

std::expected<ClarifierLogin, std::string> clarifier_login_from_json(const Json& value) {
    // All three texts are required, unlike in model_login_from_json, where a login without
    // base_url, api_key or model is still accepted.
    RecordReader r(value, "ClarifierLogin", {"endpoint", "api_key", "model"});
    ClarifierLogin login;
    r.required(0, login.endpoint, read_text);
    r.required(1, login.api_key, read_text);
    r.required(2, login.model, read_text);
    return r.finish(std::move(login));
}

std::expected<TermsState, std::string> terms_state_from_json(const Json& value) {
    // The agreed flag is taken as the server sends it; it is not worked out by comparing
    // "accepted" with "current".
    RecordReader r(value, "TermsState", {"current", "accepted", "agreed"});
    TermsState terms;
    r.required(0, terms.current, read_text);
    r.optional_or_none(1, terms.accepted, read_text);
    r.defaulted(2, terms.agreed, read_bool);
    return r.finish(std::move(terms));
}

}  // namespace brelin::api
