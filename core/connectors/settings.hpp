#pragma once
// A connector's settings as values: opening the stored values, the fields a usable connector lacks, the
// checking of values submitted from the connectors page, and the texts that say why a connector cannot be
// used. Pure functions over a connector and its values; the registry (app/connectors/registry.hpp) brings
// the library, the cache and the vault.
//
// Thread-safe.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connectors/connector.hpp"
#include "store/connectors.hpp"

namespace brelin {

// The associated text a connector's secret is sealed with: "{id}/{key}".
std::string secret_purpose(std::string_view connector, std::string_view key);

// Why a sealed value did not open, and whether that is because the vault is locked.
struct OpenFailure {
    std::string text;
    bool vault_locked = false;
};
using OpenSecret =
    std::function<std::expected<std::string, OpenFailure>(std::string_view purpose, std::string_view sealed)>;

// Opened values and the keys whose sealed values could not be opened here (left out of the values).
struct OpenedValues {
    ConnectorValues values;
    std::vector<std::string> unreadable;
};

// Opens the stored values in order, lets the connector adjust them and fills in field defaults. A locked
// vault fails the whole opening with its text; a value sealed elsewhere only marks its key unreadable.
std::expected<OpenedValues, std::string> open_values(const Connector& connector,
                                                     const std::vector<ConnectorValue>& stored,
                                                     const OpenSecret& open_secret);

// The labels of the required fields without a value (absent, or blank after trimming), in field order.
std::vector<std::string> missing_required_fields(const Connector& connector, const ConnectorValues& values);

// Submitted values checked and merged over the current ones, with the keys to store in marking order (and
// whether each is a secret).
struct ValidatedValues {
    ConnectorValues merged;
    std::vector<std::pair<std::string, bool>> marks;
};
std::expected<ValidatedValues, std::string> validate_submitted_values(const Connector& connector,
                                                                      OpenedValues current,
                                                                      const ConnectorValues& submitted);

// Why a value of a select, bool or number field is refused (the value given trimmed and not empty), or none.
std::optional<std::string> field_value_error(const FieldDef& field, std::string_view value);

// The sentences the model gets when a connector cannot be used; each names /connectors.
std::string not_approved_text(std::string_view name);
std::string changed_since_approval_text(std::string_view name);
std::string turned_off_text(std::string_view name);
std::string not_set_up_text(std::string_view name);
std::string missing_fields_text(std::string_view name, const std::vector<std::string>& labels);
// "Could not read the connector settings from your library: {}".
std::string settings_read_error(std::string_view store_text);

}  // namespace brelin
