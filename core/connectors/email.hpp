#pragma once
// The Email connector ("email"): the person's mailbox over IMAP and outgoing mail over SMTP. Its settings
// form, the check of saved values, the six tools and the approval card's text live here; the mail work
// itself (core/connectors/email/) runs on a thread of its own per call, so no runtime thread ever waits on
// a mail server, and a dropped call shuts its socket down.
//
// Thread-safe: stateless.

#include <optional>
#include <string>
#include <string_view>

#include "core/connectors/connector.hpp"

namespace brelin {

class EmailConnector : public Connector {
  public:
    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    std::string_view guide() const override;
    std::vector<FieldDef> fields() const override;
    std::vector<ConnectorTool> tools() const override;
    std::optional<std::string> check(const ConnectorValues& values) const override;
    TextTask test(ConnectorValues values) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
};

}  // namespace brelin
