/*
 * Keeps secrets in one map behind a mutex, out of the environment. Taking them walks `environ`,
 * copies each value into the map, overwrites it where it stood and unsets the names at the end.
 * Lookups try the map first and then the live environment, and hand out copies.
 */
#include "base/secret_variables.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace brelin {
namespace {

struct Taken {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> values;
};

Taken& taken() {
    static Taken state;
    return state;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
    if (std::ranges::find(kSecretVariables, name) != kSecretVariables.end()) return true;
    return name.starts_with("MOXALT_") && name.ends_with("_API_KEY");
}

void take_secret_variables() {
    std::vector<std::string> names;
    Taken& state = taken();
    std::lock_guard lock(state.mutex);
    for (char** entry = environ; entry && *entry; ++entry) {
        char* line = *entry;
        char* equals = std::strchr(line, '=');
        if (equals == nullptr) continue;
        std::string name(line, equals);
        if (!is_secret_variable(name)) continue;
        // The copy has to be made before the bytes are overwritten. A value taken later replaces
        // the earlier one of the same name.
        state.values.insert_or_assign(name, std::string(equals + 1));
        ::explicit_bzero(equals + 1, std::strlen(equals + 1));
        names.push_back(std::move(name));
    }
    // unsetenv moves the entries of `environ`, which would make the walk above skip some, so names
    // are removed after it.
    for (const std::string& name : names) ::unsetenv(name.c_str());
}

std::optional<std::string> secret_variable(std::string_view name) {
    {
        Taken& state = taken();
        std::lock_guard lock(state.mutex);
        if (auto found = state.values.find(name); found != state.values.end()) return found->second;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::pair<std::string, std::string>> taken_secret_variables() {
    Taken& state = taken();
    std::lock_guard lock(state.mutex);
    return {state.values.begin(), state.values.end()};
}

}  // namespace brelin
