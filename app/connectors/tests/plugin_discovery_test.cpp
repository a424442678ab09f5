// Script plugins found in the connectors folder, compiled for real, and held back by the registry until the
// person approves that exact manifest.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/connectors/discovery.hpp"
#include "app/connectors/model.hpp"
#include "app/connectors/tests/connectors_fixture.hpp"
#include "base/hash.hpp"
#include "core/connectors/plugin/connector.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWeather = R"(id = "weather"
name = "Weather"
description = "Forecasts for a city"
version = "1.0.0"
guide = "Call forecast with a city name."
allowed_hosts = ["127.0.0.1"]

[[tools]]
name = "forecast"
title = "Forecast"
description = "Gets the forecast for a city."
[tools.http]
url = "http://127.0.0.1:1/forecast"
)";

class PluginDiscovery : public testing::ConnectorsFixture {
  protected:
    PluginDiscovery() { env.set("XDG_CONFIG_DIRS", (dir.path() / "etc").string()); }

    fs::path manifest(std::string_view name) const {
        return dir.path() / "home" / "connectors" / name / "connector.toml";
    }
    static void put(const fs::path& file, std::string_view text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    ConnectorDiscovery discovery{connectors};

    ConnectorRef weather() const {
        for (const ConnectorRef& connector : connectors->discovered())
            if (connector->id() == "weather") return connector;
        return nullptr;
    }
};

TEST_F(PluginDiscovery, AnUnapprovedOrChangedPluginIsRefused) {
    put(manifest("weather"), kWeather);
    put(manifest("broken"), "id = \"broken\"\n");
    discovery.scan();
    ConnectorRef plugin = weather();
    ASSERT_TRUE(plugin);
    EXPECT_TRUE(dynamic_cast<const PluginConnector*>(plugin.get()));
    EXPECT_EQ(plugin->plugin_info()->hash, sha256_hex(kWeather));
    const auto problems = connectors->problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, manifest("broken").string());
    EXPECT_EQ(problems[0].error, "connector.toml: missing field `name`");

    store_values("weather", {}, true);
    auto refused = await_now(call_connector_tool(*state, plugin, "forecast", Json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The Weather connector has not been approved yet. Ask the user to review it with /connectors.");

    library->set_plugin_approval("weather", sha256_hex(kWeather));
    invalidate_connector_settings_cache(*state);
    EXPECT_TRUE(usable_connector_settings(*state, *plugin));

    // One byte changed: a new fingerprint, so the approval no longer holds.
    std::string edited(kWeather);
    edited[edited.find("1.0.0") + 4] = '1';
    put(manifest("weather"), edited);
    discovery.scan();
    ConnectorRef changed = weather();
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, plugin);
    EXPECT_EQ(changed->plugin_info()->hash, sha256_hex(edited));
    auto again = await_now(call_connector_tool(*state, changed, "forecast", Json::object()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "The Weather connector has changed since it was approved. Ask the user to review it with "
              "/connectors.");
}

// A plugin of `id` offering one tool of `tool`'s name.
std::string plugin_offering(std::string_view id, std::string_view tool) {
    std::string text(kWeather);
    text.replace(text.find("weather"), 7, id);
    text.replace(text.find("name = \"forecast\""), 17, "name = \"" + std::string(tool) + "\"");
    return text;
}

TEST_F(PluginDiscovery, APluginToolNamedLikeAnotherToolIsRefused) {
    put(manifest("a-first"), plugin_offering("first", "get"));
    put(manifest("b-second"), plugin_offering("second", "get"));
    put(manifest("c-shadow"), plugin_offering("shadow", "sqlite_query"));
    put(manifest("d-render"), plugin_offering("render", "render_ui"));
    discovery.scan();
    std::vector<std::string> found;
    for (const ConnectorRef& connector : connectors->discovered()) found.emplace_back(connector->id());
    EXPECT_EQ(found, std::vector<std::string>{"first"});
    const auto problems = connectors->problems();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].path, manifest("b-second").string());
    EXPECT_EQ(problems[0].error, "The tool `get` is already a tool of " + manifest("a-first").string() +
                                     "; each connector's tools need names of their own.");
    EXPECT_EQ(problems[1].path, manifest("c-shadow").string());
    EXPECT_EQ(problems[1].error,
              "The tool `sqlite_query` is already a tool of Brelin; each connector's tools need names of "
              "their own.");
    EXPECT_EQ(
        problems[2].error,
        "The tool `render_ui` is already a tool of Brelin; each connector's tools need names of their own.");
}

}  // namespace
}  // namespace brelin
