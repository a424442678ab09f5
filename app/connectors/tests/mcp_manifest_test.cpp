#include <gtest/gtest.h>

#include "app/connectors/mcp/manifest.hpp"

namespace brelin {
namespace {

constexpr std::string_view kHead =
    "id = \"files\"\nname = \"Files\"\ndescription = \"Reads documents\"\ncommand = \"npx\"\n";

std::expected<McpManifest, std::string> read(std::string_view text) {
    return read_mcp_manifest(text, "h", PluginInfo::Source::User, "/c/files/mcp.toml");
}

std::string error_of(std::string_view text) {
    auto manifest = read(text);
    return manifest ? std::string("(accepted)") : manifest.error();
}

TEST(McpManifest, WorkedExample) {
    const std::string text = R"(id = "files"
name = "Files"
description = "Reads documents in one folder"
command = "npx"
args = ["-y", "server-x", "{{root}}"]

[env]
LOG_LEVEL = "{{level}}"

[[fields]]
key = "root"
label = "Folder"
required = true

[[fields]]
key = "level"
label = "Log level"
kind = "select"
options = ["debug", "info"]
default = "info"
)";
    auto manifest = read_mcp_manifest(text, "abc", PluginInfo::Source::Machine, "/m/files/mcp.toml");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->id, "files");
    EXPECT_EQ(manifest->guide, "Reads documents in one folder (an MCP server).");
    ASSERT_EQ(manifest->fields.size(), 2u);
    EXPECT_EQ(manifest->fields[0].key, "root");
    EXPECT_EQ(manifest->fields[0].kind, FieldKind::Text);
    EXPECT_TRUE(manifest->fields[0].required);
    EXPECT_EQ(manifest->fields[1].kind, FieldKind::Select);
    EXPECT_EQ(manifest->fields[1].default_value, "info");
    EXPECT_EQ(manifest->fields[1].options, (std::vector<std::string>{"debug", "info"}));
    EXPECT_EQ(manifest->args, (std::vector<std::string>{"-y", "server-x", "{{root}}"}));
    EXPECT_EQ(manifest->env, (std::vector<std::pair<std::string, std::string>>{{"LOG_LEVEL", "{{level}}"}}));
    EXPECT_EQ(manifest->info.command, "npx -y server-x {{root}}");
    EXPECT_EQ(manifest->info.publisher, "");
    EXPECT_EQ(manifest->info.version, "");
    EXPECT_TRUE(manifest->info.hosts.empty());
    EXPECT_EQ(manifest->info.hash, "abc");
    EXPECT_EQ(manifest->info.path, "/m/files/mcp.toml");
    EXPECT_EQ(manifest->info.source, PluginInfo::Source::Machine);
}

TEST(McpManifest, MinimalManifestAndAcceptedEdges) {
    auto minimal = read(kHead);
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_TRUE(minimal->args.empty());
    EXPECT_TRUE(minimal->fields.empty());
    EXPECT_EQ(minimal->info.command, "npx");
    EXPECT_EQ(minimal->guide, "Reads documents (an MCP server).");

    const std::string accented(40, 'x');
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
    for (std::string text : {
             std::string("id = \"a\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"c\"\n"),
             std::string("id = \"my_server\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"c\"\n"),
             "id = \"a\"\nname = \"" + forty + "\"\ndescription = \"D\"\ncommand = \"c\"\n",
             std::string(kHead) +
                 "args = [\"--token={{api_key}}\", \"{{ open\"]\n[[fields]]\nkey = \"api_key\"\n"
                 "label = \"Key\"\nkind = \"password\"\ndefault = \"x\"\n",
             std::string(kHead) +
                 "args = [\"{{ api_key }}\"]\n[[fields]]\nkey = \"api_key\"\nlabel = \"Key\"\n",
             std::string(kHead) + "env = {lower = \"1\", \"with space\" = \"2\"}\n",
         })
        EXPECT_TRUE(read(text).has_value()) << text << " → " << error_of(text);
}

TEST(McpManifest, EnvInlineOrSectionGivesPairsInKeyOrder) {
    auto inline_env = read(std::string(kHead) + "env = {B = \"2\", A = \"1\"}\n");
    auto section = read(std::string(kHead) + "[env]\nB = \"2\"\nA = \"1\"\n");
    ASSERT_TRUE(inline_env && section);
    const std::vector<std::pair<std::string, std::string>> pairs{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(inline_env->env, pairs);
    EXPECT_EQ(section->env, pairs);
}

TEST(McpManifest, Failures) {
    const std::string head(kHead);
    auto with_field = [&](std::string field) { return head + "[[fields]]\n" + field; };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"id = \"2fa\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"c\"\n",
         "id `2fa` must be lowercase letters, digits and _ (at most 24)."},
        {"id = \"My\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"c\"\n",
         "id `My` must be lowercase letters, digits and _ (at most 24)."},
        {"id = \"" + std::string(25, 'a') + "\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"c\"\n",
         "id `" + std::string(25, 'a') + "` must be lowercase letters, digits and _ (at most 24)."},
        {"id = \"a\"\nname = \"" + std::string(41, 'n') + "\"\ndescription = \"D\"\ncommand = \"c\"\n",
         "name is longer than 40 characters."},
        {"id = \"a\"\nname = \"N\"\ndescription = \"   \"\ncommand = \"c\"\n", "description is empty."},
        {"id = \"a\"\nname = \"N\"\ndescription = \"D\"\ncommand = \"\"\n", "command is empty."},
        {head + "guide = \"" + std::string(2001, 'g') + "\"\n", "guide is longer than 2000 characters."},
        {with_field("key = \"Bad\"\nlabel = \"L\"\n"),
         "field key `Bad` must be lowercase letters, digits and _."},
        {with_field("key = \"k\"\nlabel = \"L\"\n[[fields]]\nkey = \"k\"\nlabel = \"M\"\n"),
         "field `k` appears twice."},
        {with_field("key = \"k\"\nlabel = \"L\"\nkind = \"json\"\n"), "field `k`: unknown kind `json`."},
        {with_field("key = \"k\"\nlabel = \"L\"\nkind = \"Text\"\n"), "field `k`: unknown kind `Text`."},
        {with_field("key = \"k\"\nlabel = \" \"\n"), "label of `k` is empty."},
        {with_field("key = \"k\"\nlabel = \"" + std::string(61, 'l') + "\"\n"),
         "label of `k` is longer than 60 characters."},
        {head + "args = [\"--token={{api_key}}\"]\n", "`{{api_key}}` is not one of the fields."},
        {head + "env = {X = \"{{ level }}\"}\n", "`{{level}}` is not one of the fields."},
        {head + "env = {\"A=B\" = \"1\"}\n", "`A=B` is not a name for an environment variable."},
        {head + "env = {\"\" = \"1\"}\n", "`` is not a name for an environment variable."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(McpManifest, DocumentFailuresCarryThePlaceAndTheMessage) {
    struct Case {
        std::string text;
        std::string message;
        std::string line;
    } cases[] = {
        {std::string(kHead) + "cmd = \"x\"\n",
         "unknown field `cmd`, expected one of `id`, `name`, `description`, `version`, `publisher`, `guide`, "
         "`command`, `args`, `env`, `fields`",
         "5 | cmd = \"x\""},
        {"name = \"N\"\ndescription = \"D\"\n", "missing field `id`", ""},
        {"id = \"a\"\nname = \"N\"\ndescription = \"D\"\n", "missing field `command`", ""},
        {std::string(kHead) + "args = \"-y\"\n", "invalid type: string \"-y\", expected a sequence",
         "5 | args"},
        {std::string(kHead) + "[[fields]]\nkey = \"k\"\nlabel = \"L\"\ndefault = 5\n",
         "invalid type: integer `5`, expected a string", "8 | default = 5"},
        {std::string(kHead) + "fields = [\"k\"]\n", "invalid type: string \"k\", expected struct FieldRaw",
         ""},
        {std::string(kHead) + "[[fields]]\nkey = \"k\"\nlabel = \"L\"\nrequired = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean", ""},
        // The first failure in document order wins, whatever toml++'s key order.
        {"zz_unknown = 1\nid = 5\n", "unknown field `zz_unknown`", "1 | zz_unknown"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.text);
        EXPECT_TRUE(error.starts_with("mcp.toml: TOML parse error at line ")) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.line), std::string::npos) << error;
    }
    const std::string syntax = error_of("id = \n");
    EXPECT_TRUE(syntax.starts_with("mcp.toml: TOML parse error at line 1, column ")) << syntax;
}

TEST(McpManifest, DeepNestingIsAProblemTextNotACrash) {
    std::string headers = std::string(kHead) + "[a";
    for (int i = 0; i < 30000; ++i) headers += ".a";
    EXPECT_EQ(error_of(headers + "]\n"), "mcp.toml: tables and arrays nest more than 100 levels deep");
    const std::string arrays = std::string(kHead) + "args = " + std::string(30000, '[') + std::string(30000, ']');
    EXPECT_EQ(error_of(arrays), "mcp.toml: tables and arrays nest more than 100 levels deep");
}

}  // namespace
}  // namespace brelin
