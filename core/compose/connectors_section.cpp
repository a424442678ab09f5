/*
 * Builds the prompt text that tells the model what each connector offers.
 * prompt_connectors_section walks the connectors in the given order; an unusable one gets a single
 * line, a usable one its guide followed by indented detail lines. Privacy lines are added by
 * append_privacy_lines for the SQL connectors alone.
 */
#include "core/compose/connectors_section.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin::prompts {

namespace {

// The privacy lines of a database connector's connections, indented under its entry.
void append_privacy_lines(std::string& text, const std::vector<ConnectionNote>& connections) {
    // A single connection needs no name before its note, and without a note it adds no line. From
    // two connections on, those without a note are listed too.
    if (connections.size() <= 1) {
        if (!connections.empty() && connections.front().note) text += "  " + *connections.front().note + "\n";
        return;
    }
    // Connections with the same note share one line, in the order the notes first occur.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<std::string> without_note;
    for (const auto& connection : connections) {
        if (!connection.note) {
            without_note.push_back(connection.name);
            continue;
        }
        // A linear search keeps the groups in order of first occurrence: notes A, B, A on c1, c2,
        // c3 give A for c1 and c3, then B for c2.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& entry) { return entry.first == *connection.note; });
        if (group == groups.end()) {
            groups.push_back({*connection.note, {connection.name}});
        } else {
            group->second.push_back(connection.name);
        }
    }
    for (const auto& [note, names] : groups)
        text += "  For the connections " + quoted_names(names) + ": " + note + "\n";
    if (!without_note.empty()) {
        text += "  Privacy is off for the connections " + quoted_names(without_note) +
                ": their results arrive as they are.\n";
    }
}

bool is_sql_connector(std::string_view id) {
    return id == "sqlite" || id == "postgres" || id == "sqlserver";
}

}  // namespace

std::string prompt_connectors_section(std::span<const ConnectorFacts> connectors) {
    std::string text;
    for (const auto& connector : connectors) {
        text += "- " + connector.id + " (" + connector.name + "): ";
        if (!connector.usable) {
            text +=
                "not set up. If the user asks for something that needs it, tell them to type /connectors; do "
                "not ask for credentials in chat.\n";
            continue;
        }
        text += connector.guide + "\n";
        if (is_sql_connector(connector.id)) append_privacy_lines(text, connector.connections);
        if (connector.connections_note) text += "  " + *connector.connections_note + "\n";

        std::string set_up;
        for (const auto& [label, value] : connector.set_up_with) {
            // Blank values are skipped, so Host "db", Port " " and User "me" give "Host = db; User
            // = me". Printed values are not trimmed.
            if (trim_white(value).empty()) continue;
            if (!set_up.empty()) set_up += "; ";
            set_up += label + " = " + value;
        }
        if (!set_up.empty()) text += "  Set up with: " + set_up + "\n";

        // A problem is reported only when there are no tools; otherwise the tools are listed and
        // the problem is not mentioned.
        if (connector.problem && connector.tools.empty()) {
            text += "  Not working: " + *connector.problem + "\n";
        } else {
            std::string names;
            for (const auto& tool : connector.tools) {
                if (!names.empty()) names += ", ";
                names += tool;
            }
            text += "  Tools: " + names + "\n";
        }
    }
    return text;
}

}  // namespace brelin::prompts
