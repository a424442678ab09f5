#pragma once
// Privacy of database connections: each connection of the SQL connectors ("sqlite", "postgres",
// "sqlserver") carries a mode ("privacy") and two column lists ("privacy_protect", "privacy_allow") among its
// values. Read here afresh at every use; nothing is kept. Also the decision whether a model call must be
// scrubbed, and the notes that tell the model how a connection's data reaches it.
//
// Thread-safe: pure functions, apart from `model_privacy_applies`, which asks the connectors through their
// own locking.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

enum class PrivacyMode { off, pseudonymize, private_ };

// One connection's values, by setting key.
using ConnectionValues = std::map<std::string, std::string, std::less<>>;

struct PrivacySettings {
    // Columns to protect and to leave alone, as "column" or "table.column", in lower case.
    std::vector<std::string> protect;
    std::vector<std::string> allow;
    PrivacyMode mode = PrivacyMode::off;

    bool operator==(const PrivacySettings&) const = default;
};

// Groups of fewer rows than this are left out of what a private connection shows the model.
inline constexpr int kMinGroup = 5;

inline constexpr std::string_view kPrivacyValueText = "Privacy must be off, pseudonymize or private.";

// "private" and "pseudonymize" (after trimming, case-sensitive); anything else is off.
PrivacyMode parse_privacy_mode(std::string_view text);
// Settings checks: the trimmed text must be empty, "off", "pseudonymize" or "private", so that a typo never
// reads as off unnoticed.
std::expected<void, std::string> check_privacy_value(std::string_view text);
// Pieces between ";", "," and line feeds, trimmed, in lower case, empty ones dropped, in order.
std::vector<std::string> split_column_list(std::string_view text);
PrivacySettings privacy_settings(const ConnectionValues& values);
bool privacy_on(const ConnectionValues& values);

// Whether a model's address is not on this computer: local only for the hosts localhost, 127.0.0.1, ::1 (in
// brackets) and names ending in ".localhost"; any other spelling, even of a loopback address, counts as remote,
// so its requests are scrubbed: the narrow list errs on the side of privacy.
bool is_remote_url(std::string_view address);

// The connector registry as the model-call decision asks it.
class ConnectorPrivacy {
  public:
    virtual ~ConnectorPrivacy() = default;
    // Whether the connector is found and usable and one of its connections has privacy on.
    virtual bool connector_privacy_on(std::string_view connector_id) = 0;
};

// Whether the texts of a call to the model at `base_address` must be scrubbed: the model is remote and some
// connection of "sqlite", "postgres" or "sqlserver" has privacy on. No registry: no.
bool model_privacy_applies(ConnectorPrivacy* connectors, std::string_view base_address);

// What the system prompt tells the model about a connection's privacy; none when it is off.
std::optional<std::string> privacy_prompt_note(const ConnectionValues& values);
// Each name in double quotes, joined with ", ".
std::string quoted_names(const std::vector<std::string>& names);

}  // namespace brelin
