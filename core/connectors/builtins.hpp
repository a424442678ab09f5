#pragma once
// The built-in connectors' descriptors, and the mail and SQL connectors as they stand until their own code
// is in the build: their exact id, name, description and guide, no fields and no tools; testing or calling
// one answers that it is not available yet.
//
// Thread-safe: constant data and stateless connectors.

#include <memory>
#include <string_view>
#include <vector>

#include "core/connectors/connector.hpp"

namespace brelin {

struct ConnectorDescriptor {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view guide;
};

inline constexpr std::string_view kEmailConnector = "email";
inline constexpr std::string_view kSqliteConnector = "sqlite";
inline constexpr std::string_view kPostgresConnector = "postgres";
inline constexpr std::string_view kSqlServerConnector = "sqlserver";
inline constexpr std::string_view kAppsConnector = "apps";

// The mail and SQL descriptors, in registry order.
const std::vector<ConnectorDescriptor>& mail_and_sql_descriptors();
const ConnectorDescriptor& apps_descriptor();

// True for "sqlite", "postgres" and "sqlserver".
bool is_sql_connector_id(std::string_view id);

// A connector that has its descriptor but nothing else yet.
class StandInConnector : public Connector {
  public:
    explicit StandInConnector(ConnectorDescriptor descriptor) : descriptor_(descriptor) {}

    std::string_view id() const override { return descriptor_.id; }
    std::string_view name() const override { return descriptor_.name; }
    std::string_view description() const override { return descriptor_.description; }
    std::string_view guide() const override { return descriptor_.guide; }
    std::vector<FieldDef> fields() const override { return {}; }
    std::vector<ConnectorTool> tools() const override { return {}; }
    TextTask test(ConnectorValues values) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view, const Json&) const override {
        return std::nullopt;
    }

  private:
    ConnectorDescriptor descriptor_;
};

// The mail and SQL stand-ins, in registry order.
std::vector<std::shared_ptr<const Connector>> mail_and_sql_stand_ins();

}  // namespace brelin
