#pragma once
// Records of the connectors' settings in the library: values (secrets stored sealed, see
// base/sealed.hpp), switches, plugin approvals, and the rows the vault re-seals when its key changes.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelin {

struct ConnectorValue {
    std::string key;
    std::string value;  // for a secret: the sealed text
    bool secret = false;

    friend bool operator==(const ConnectorValue&, const ConnectorValue&) = default;
};

struct ConnectorState {
    std::string id;
    std::optional<bool> enabled;          // none when the connector's values were never saved
    std::vector<ConnectorValue> values;   // by key
    std::optional<std::string> approval;  // the approved plugin manifest's hash

    friend bool operator==(const ConnectorState&, const ConnectorState&) = default;
};

// A stored secret: its connector, key and sealed text.
struct SecretRow {
    std::string connector;
    std::string key;
    std::string value;

    friend bool operator==(const SecretRow&, const SecretRow&) = default;
};

// A secret re-sealed outside the store: the sealed text read before and the one to store.
struct ResealRow {
    std::string connector;
    std::string key;
    std::string old_value;
    std::string new_value;
};

// A library setting (meta key and value) written together with the re-sealed secrets.
using SettingEntry = std::pair<std::string, std::string>;

// Re-seals one secret: takes the label "connector/key" and the sealed text, gives the text sealed under the
// new key or an error text.
using ResealFn = std::function<std::expected<std::string, std::string>(const std::string& label,
                                                                       const std::string& sealed)>;

inline constexpr std::string_view kSecretChangedText =
    "a secret changed while it was being re-encrypted; try again";

}  // namespace brelin
