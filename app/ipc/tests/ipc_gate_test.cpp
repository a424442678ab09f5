#include "app/ipc/ipc_gate.hpp"

#include <gtest/gtest.h>

#include "app/ipc/app_context.hpp"

namespace brelin {
namespace {

TEST(IpcGate, OnlyTheExactHostOriginIsOurs) {
    EXPECT_TRUE(is_host_page_origin("app://localhost"));
    const std::optional<std::string_view> look_alikes[] = {
        std::nullopt,
        "",
        "null",
        "app://localhost:80",
        "app://localhost.",
        "app://localhost/",
        "app://localhost.evil",
        "app://evil.localhost",
        "app://localhostx",
        "App://localhost",
        "app://LOCALHOST",
        "http://localhost",
        "https://app.localhost",
        "widget://localhost",
        "widget://moxalt-1",
        "ipc://localhost",
        std::string_view("app://localhost\0", 16),
        " app://localhost",
        "app:/localhost",
        "xapp://localhost",
    };
    for (auto origin : look_alikes) EXPECT_FALSE(is_host_page_origin(origin)) << origin.value_or("<none>");
}

TEST(IpcGate, LabelsWithIpc) {
    for (std::string_view label : {"main", "debug", "prompts", "deskwidget-", "deskwidget-42"})
        EXPECT_TRUE(label_may_use_ipc(label)) << label;
    for (std::string_view label :
         {"browser", "popup-1", "pdf", "deskwidget", "Main", "main ", "xdeskwidget-1", ""})
        EXPECT_FALSE(label_may_use_ipc(label)) << label;
}

TEST(IpcGate, CommandFromUri) {
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/get_status"), "get_status");
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/plugin%3Adialog%7Cmessage"), "plugin:dialog|message");
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/get_status?x=1"), "get_status");
    for (std::string_view uri :
         {"ipc://localhost/", "ipc://localhost", "ipc://evil/get_status", "ipc://localhost/a/b",
          "ipc://localhost/%ff", "app://localhost/get_status", "ipc://localhost.evil/x"})
        EXPECT_FALSE(command_from_ipc_uri(uri).has_value()) << uri;
}

TEST(IpcGate, AdmitsOnlyPostsFromOurPagesInLabelledWindows) {
    struct Case {
        std::string_view method;
        std::optional<std::string_view> origin, label;
        std::string_view uri;
        std::expected<std::string, int> result;
    };
    const std::string_view status = "ipc://localhost/get_status";
    const Case cases[] = {
        {"POST", "app://localhost", "main", status, "get_status"},
        {"POST", "app://localhost", "deskwidget-7", status, "get_status"},
        {"GET", "app://localhost", "main", status, std::unexpected(403)},
        {"POST", std::nullopt, "main", status, std::unexpected(403)},
        {"POST", "widget://moxalt-1", "main", status, std::unexpected(403)},
        {"POST", "app://localhost:1", "main", status, std::unexpected(403)},
        {"POST", "app://localhost", std::nullopt, status, std::unexpected(403)},
        {"POST", "app://localhost", "popup-1", status, std::unexpected(403)},
        {"POST", "app://localhost", "browser", status, std::unexpected(403)},
        {"POST", "app://localhost", "main", "ipc://localhost/", std::unexpected(404)},
        {"POST", "app://localhost", "main", "ipc://localhost/get_session_token", "get_session_token"},
        {"POST", "app://localhost", "debug", "ipc://localhost/get_session_token", std::unexpected(403)},
        {"POST", "app://localhost", "deskwidget-1", "ipc://localhost/get_session_token",
         std::unexpected(403)},
        {"POST", "app://localhost", "main", "ipc://localhost/plugin:window%7Cset_title",
         "plugin:window|set_title"},
        {"POST", "app://localhost", "prompts", "ipc://localhost/plugin:window%7Cset_title",
         std::unexpected(403)},
    };
    for (const auto& c : cases) {
        auto result = admit_ipc_request({c.method, c.origin, c.label, c.uri});
        EXPECT_EQ(result, c.result) << c.method << " " << c.origin.value_or("-") << " "
                                    << c.label.value_or("-") << " " << c.uri;
    }
}

TEST(Grants, ByWindowLabel) {
    struct Case {
        std::string_view label, command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "plugin:window|set_title", true},
        {"debug", "plugin:window|set_title", true},
        {"prompts", "plugin:window|set_title", false},
        {"deskwidget-1", "plugin:window|set_title", false},
        {"deskwidget-1", "plugin:dialog|message", false},
        {"main", "plugin:dialog|message", true},
        {"debug", "plugin:dialog|message", true},
        {"deskwidget-moxalt-9", "plugin:window|start_dragging", true},
        {"main", "plugin:window|start_dragging", false},
        {"deskwidget", "plugin:window|start_dragging", false},
        {"deskwidget-2", "plugin:window|start_resize_dragging", true},
        {"main", "plugin:window|start_resize_dragging", false},
        {"prompts", "plugin:event|emit_to", true},
        {"deskwidget-1", "plugin:event|listen", true},
        {"popup-1", "plugin:event|listen", false},
        {"browser", "plugin:event|emit_to", false},
        {"main", "plugin:autostart|enable", false},
        {"main", "plugin:notification|notify", false},
        {"main", "plugin:updater|check", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_granted(c.label, c.command), c.allowed) << c.label << " " << c.command;
}

TEST(Grants, LabelPatterns) {
    EXPECT_TRUE(label_matches("deskwidget-*", "deskwidget-"));
    EXPECT_TRUE(label_matches("deskwidget-*", "deskwidget-a-b"));
    EXPECT_FALSE(label_matches("deskwidget-*", "deskwidget"));
    EXPECT_FALSE(label_matches("deskwidget-*", "xdeskwidget-1"));
    EXPECT_TRUE(label_matches("*-x", "a-b-x"));
    EXPECT_FALSE(label_matches("main", "main2"));
}

}  // namespace
}  // namespace brelin
