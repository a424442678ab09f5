#pragma once
// The secrets the program keeps between runs in the credential store (app/secrets/credentials.hpp), by entry name,
// with the environment variables that win over them and the in-process stand-ins used while the store is
// switched off (MOXALT_NO_KEYCHAIN): the session cell ("api-token"), the web cell ("web-token") and the named
// list (the "gun-pair:" entries). The cells start empty at every run and are never written to disk; the vault
// key, the clarifier key and the provider keys have none, so storing them with the store off is refused with
// `keychain_off_warning`.
//
// Thread-safe. Every operation may wait on the credential store (D-Bus): never call one while holding a lock
// of AppState, nor on the main thread. Each cell has a lock of its own, held only to read or replace it.
// `store` may be null (tests, a headless run): then nothing is found and writes fail.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

class CredentialStore;

inline constexpr std::string_view kApiTokenEntry = "api-token";
inline constexpr std::string_view kWebTokenEntry = "web-token";
inline constexpr std::string_view kClarifierEntry = "clarifier";

// Why a key with no in-process stand-in cannot be stored while the credential store is switched off, and
// the way that is left: the key's environment variable (`variable`) at start.
std::string keychain_off_warning(std::string_view variable);

// The library server's session: MOXALT_API_TOKEN when it counts, else the session cell with the store off,
// else the entry "api-token".
std::optional<std::string> api_token_from_env_or_keychain(CredentialStore* store);
// The web-app service's session: the web cell with the store off, else the entry "web-token".
std::optional<std::string> web_session_token(CredentialStore* store);
// The prompt clarifier's key: MOXALT_CLARIFIER_KEY when it counts, else none with the store off, else the
// entry "clarifier".
std::optional<std::string> clarifier_key(CredentialStore* store);

// A named secret: with the store off the first pair of that name in the named list, else the entry.
std::optional<std::string> read_named_secret(CredentialStore* store, std::string_view name);
// With the store off the named list keeps exactly one pair of that name, at its end (never fails); else the
// entry is written, and a failure answers the store's own text.
std::expected<void, std::string> store_named_secret(CredentialStore* store, std::string_view name,
                                                    std::string_view value);

// What a key that could not be kept is answered with, before the reason.
inline constexpr std::string_view kCouldNotStoreKey = "Could not store the key in the OS keychain: ";

// Keeps a key that has no in-process stand-in (a provider's, the clarifier's) under its entry name:
// `keychain_off_warning(variable)` with the store switched off, the store's own text when it is missing or
// fails. `variable` is the environment variable that can give the key instead.
std::expected<void, std::string> keep_key(CredentialStore* store, std::string_view name, std::string_view key,
                                          std::string_view variable);
// Deletes such a key. Nothing is done with the store switched off or missing; a missing entry is no failure;
// any other failure answers the store's own text.
std::expected<void, std::string> forget_key(CredentialStore* store, std::string_view name);

// Keep a session from a sign-in: the cell with the store off, else the entry. Never fails; a refusal of the
// store is one line on standard error, and the caller goes on.
void keep_session_token(CredentialStore* store, std::string_view token);
void keep_web_token(CredentialStore* store, std::string_view token);
// Empties the session cell, then (store on) deletes "api-token"; every failure is ignored.
void forget_api_token(CredentialStore* store);

}  // namespace brelin
