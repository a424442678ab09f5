/*
 * Opens a connector's stored values for use and checks edited ones before they are saved.
 * open_values passes each secret to the caller's opener and gathers the results, with the keys
 * that did not open, into the structure that validate_submitted_values takes as the current state.
 * That function lays the submitted values over it, and the merged map has to pass both the
 * required-field check and the connector's own check before it is returned with the keys to store.
 * No state is kept between calls, and failures come back as texts.
 */
#include "core/connectors/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>

#include "base/unicode.hpp"

namespace brelin {

// Secrets are sealed with this text, so a changed format would no longer match those already
// stored. Connector "mail" and key "password" give "mail/password".
std::string secret_purpose(std::string_view connector, std::string_view key) {
    return fmt::format("{}/{}", connector, key);
}

std::expected<OpenedValues, std::string> open_values(const Connector& connector,
                                                     const std::vector<ConnectorValue>& stored,
                                                     const OpenSecret& open_secret) {
    OpenedValues opened;
    for (const ConnectorValue& value : stored) {
        if (!value.secret) {
            // A key stored more than once keeps its last entry.
            opened.values.insert_or_assign(value.key, value.value);
            continue;
        }
        auto plain = open_secret(secret_purpose(connector.id(), value.key), value.value);
        if (plain) {
            opened.values.insert_or_assign(value.key, std::move(*plain));
        } else if (plain.error().vault_locked) {
            // The values opened so far are dropped with this return, so the caller never works
            // with half a set.
            return std::unexpected(std::move(plain.error().text));
        } else {
            // An earlier entry under the same key may have set a value, which must not stand in
            // for the one that failed to open.
            opened.values.erase(value.key);
            opened.unreadable.push_back(value.key);
        }
    }
    // Runs before the defaults, so the connector sees no default that was merely filled in, and a
    // key it removes can still get one below.
    connector.on_values(opened.values);
    // A stored empty value counts as present and keeps the default out.
    for (const FieldDef& field : connector.fields())
        if (!field.default_value.empty() && !opened.values.contains(field.key))
            opened.values.emplace(field.key, field.default_value);
    return opened;
}

std::vector<std::string> missing_required_fields(const Connector& connector, const ConnectorValues& values) {
    std::vector<std::string> labels;
    for (const FieldDef& field : connector.fields()) {
        if (!field.required) continue;
        auto found = values.find(field.key);
        if (found == values.end() || trim_white(found->second).empty()) labels.push_back(field.label);
    }
    return labels;
}

namespace {

// An optional "+" and one or more ASCII digits whose value fits an unsigned 32-bit number.
bool is_u32_number(std::string_view text) {
    // Just one sign is taken off: "+5" passes, "+" and "++5" do not.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value never exceeds 32 bits before the next
        // multiplication and a long run of digits cannot overflow. 4294967295 passes, 4294967296
        // is refused.
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> field_value_error(const FieldDef& field, std::string_view value) {
    switch (field.kind) {
        case FieldKind::Select:
            if (std::ranges::find(field.options, value) == field.options.end())
                return fmt::format("{}: choose one of {}.", field.label, fmt::join(field.options, ", "));
            break;
        case FieldKind::Bool:
            if (value != "true" && value != "false") return fmt::format("{} must be on or off.", field.label);
            break;
        case FieldKind::Number:
            if (!is_u32_number(value)) return fmt::format("{} must be a number.", field.label);
            break;
        case FieldKind::Text:
        case FieldKind::Password:
            break;
    }
    return std::nullopt;
}

std::expected<ValidatedValues, std::string> validate_submitted_values(const Connector& connector,
                                                                      OpenedValues current,
                                                                      const ConnectorValues& submitted) {
    ValidatedValues out;
    out.merged = std::move(current.values);
    const std::vector<FieldDef> fields = connector.fields();
    auto marked = [&](std::string_view key) {
        return std::ranges::any_of(out.marks, [&](const auto& mark) { return mark.first == key; });
    };
    // Walks the declared fields, not the submitted keys, so a submitted key without a field is
    // ignored. A field that was not submitted keeps its current value.
    for (const FieldDef& field : fields) {
        auto given = submitted.find(field.key);
        if (given == submitted.end()) continue;
        std::string value(trim_white(given->second));
        if (field.kind == FieldKind::Password) {
            if (value.empty()) continue;  // the stored secret stays
            std::optional<std::string> now;
            if (auto found = out.merged.find(field.key); found != out.merged.end()) now = found->second;
            // The connector is told this separately, because a secret that failed to open would
            // otherwise look like one that was never set.
            const bool unreadable =
                std::ranges::find(current.unreadable, field.key) != current.unreadable.end();
            auto stored = connector.store_secret(field.key, now, unreadable, std::move(value));
            if (!stored) return std::unexpected(std::move(stored.error()));
            out.merged.insert_or_assign(field.key, std::move(*stored));
            if (!marked(field.key)) out.marks.emplace_back(field.key, true);
            continue;
        }
        // An empty value skips the check so that an optional field can be cleared; a required one
        // is caught further down.
        if (!value.empty())
            if (auto error = field_value_error(field, value)) return std::unexpected(std::move(*error));
        out.merged.insert_or_assign(field.key, std::move(value));
        if (!marked(field.key)) out.marks.emplace_back(field.key, false);
    }
    // The connector can name further keys to store, judged by the merged values, even if they were
    // not submitted. The lookup skips keys without a field and those already marked, so no key is
    // marked twice.
    for (const std::string& key : connector.secret_keys(out.merged)) {
        auto field = std::ranges::find(fields, key, &FieldDef::key);
        if (field == fields.end() || marked(key)) continue;
        out.marks.emplace_back(key, field->kind == FieldKind::Password);
    }
    // Tested on the merged values, so a password left blank in the form passes when one is already
    // there.
    if (auto missing = missing_required_fields(connector, out.merged); !missing.empty())
        return std::unexpected(fmt::format("Fill in: {}.", fmt::join(missing, ", ")));
    if (auto refused = connector.check(out.merged)) return std::unexpected(std::move(*refused));
    return out;
}

std::string not_approved_text(std::string_view name) {
    return fmt::format(
        "The {} connector has not been approved yet. Ask the user to review it with /connectors.", name);
}

std::string changed_since_approval_text(std::string_view name) {
    return fmt::format(
        "The {} connector has changed since it was approved. Ask the user to review it with /connectors.",
        name);
}

std::string turned_off_text(std::string_view name) {
    return fmt::format("The {} connector is turned off. Ask the user to turn it on with /connectors.", name);
}

std::string not_set_up_text(std::string_view name) {
    return fmt::format("The {} connector is not set up. Ask the user to type /connectors to configure it.",
                       name);
}

std::string missing_fields_text(std::string_view name, const std::vector<std::string>& labels) {
    return fmt::format("The {} connector is missing: {}. Ask the user to complete it with /connectors.", name,
                       fmt::join(labels, ", "));
}

std::string settings_read_error(std::string_view store_text) {
    return fmt::format("Could not read the connector settings from your library: {}", store_text);
}

}  // namespace brelin
