/*
 * Plays the connector, placeholder session and privacy hooks in memory, so tests can steer the
 * framework and then see what it did. FieldsConnector echoes each call and records it.
 * TestPrivacyHooks owns one TestPlaceholders store and creates sessions that refer to it, so it
 * must outlive them. A session holds the store's mutex for its whole life, which makes sessions on
 * different threads take turns. Tests fill `known` or `open_error` beforehand and read the
 * counters afterwards.
 */
#pragma once
// Connectors and placeholder sessions for tests of the connector framework.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/connectors/connector.hpp"
#include "core/connectors/sql_guard.hpp"

namespace brelin::testing {

// A connector with the fields and tools a test gives it; counts its calls and keeps the last arguments.
class FieldsConnector : public Connector {
  public:
    FieldsConnector(std::string id, std::string name, std::vector<FieldDef> fields = {},
                    std::vector<ConnectorTool> tools = {})
        : id_(std::move(id)), name_(std::move(name)), fields_(std::move(fields)), tools_(std::move(tools)) {}

    std::string_view id() const override { return id_; }
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "A connector of the tests."; }
    std::string_view guide() const override { return "a connector of the tests."; }
    std::vector<FieldDef> fields() const override { return fields_; }
    std::vector<ConnectorTool> tools() const override { return tools_; }
    TextTask test(ConnectorValues) const override { co_return std::string("fine"); }
    // Const like the interface, hence the mutable members. The body starts only when the task is
    // awaited, so an unawaited call is not counted.
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override {
        ++calls;
        {
            // The lock covers the two copies only and is released before the result is built. A
            // test that reads them while calls may still run needs the same mutex.
            std::lock_guard lock(mutex_);
            last_arguments = arguments;
            last_values = values;
        }
        co_return Json{{"tool", tool}, {"arguments", arguments}};
    }
    std::optional<std::string> describe_call(std::string_view, const Json&) const override {
        return std::nullopt;
    }
    std::optional<PluginInfo> plugin_info() const override { return plugin; }
    std::vector<std::string> secret_keys(ConnectorValues&) const override { return rewritten; }

    // Set directly by a test before use; `rewritten` is returned by secret_keys as it stands, with
    // the values left untouched.
    std::optional<PluginInfo> plugin;
    std::vector<std::string> rewritten;
    mutable std::atomic<int> calls{0};
    mutable std::mutex mutex_;
    mutable Json last_arguments;
    mutable ConnectorValues last_values;

  private:
    std::string id_;
    std::string name_;
    std::vector<FieldDef> fields_;
    std::vector<ConnectorTool> tools_;
};

// Finds "[" + 2 to 8 lowercase letters + "-" + 8 to 16 lowercase hex digits + "]".
inline std::optional<std::pair<std::size_t, std::size_t>> find_test_placeholder(std::string_view text) {
    // A failed candidate resumes at the next "[", not after the text already scanned. In
    // "[[ab-0123abcd]" the first bracket has no letters after it, the second matches, and the
    // result is 1 and 14, the end being exclusive.
    for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
        std::size_t i = at + 1;
        std::size_t letters = 0;
        while (i < text.size() && text[i] >= 'a' && text[i] <= 'z' && letters <= 8) ++i, ++letters;
        // The loop above may count to 9, one past the limit, which tells a name that is too long
        // from one of exactly 8. The digits below work the same way with 17.
        if (letters < 2 || letters > 8 || i >= text.size() || text[i] != '-') continue;
        ++i;
        std::size_t digits = 0;
        while (i < text.size() &&
               ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) && digits <= 16)
            ++i, ++digits;
        if (digits < 8 || digits > 16 || i >= text.size() || text[i] != ']') continue;
        return std::pair{at, i + 1};
    }
    return std::nullopt;
}

// A placeholder store in memory: counts its openings and saves.
struct TestPlaceholders {
    std::mutex mutex;  // the privacy state's lock
    // std::less<> allows lookups by string_view without building a string.
    std::map<std::string, Json, std::less<>> known;
    std::atomic<int> opens{0};
    std::atomic<int> saves{0};
    std::optional<std::string> open_error;
};

class TestPlaceholderSession : public PlaceholderSession {
  public:
    // Waits here while another session is alive. A thread that already holds one must end it
    // before beginning a second, since the mutex is not recursive.
    explicit TestPlaceholderSession(TestPlaceholders& store) : store_(store), lock_(store.mutex) {}
    std::optional<std::pair<std::size_t, std::size_t>> find_placeholder(
        std::string_view text) const override {
        return find_test_placeholder(text);
    }
    std::expected<void, std::string> open_store() override {
        // Counted before the error is looked at, so failed openings are included.
        ++store_.opens;
        if (store_.open_error) return std::unexpected(*store_.open_error);
        return {};
    }
    std::optional<Json> lookup(std::string_view placeholder) override {
        auto found = store_.known.find(placeholder);
        if (found == store_.known.end()) return std::nullopt;
        return found->second;
    }
    std::string replace_placeholders(std::string_view text) override {
        std::string out;
        // The view shrinks past each match, so inserted values are not searched again. Unknown
        // placeholders stay as written; known text goes in without quotes and other JSON as its
        // dump.
        while (auto found = find_test_placeholder(text)) {
            out += text.substr(0, found->first);
            std::string_view token = text.substr(found->first, found->second - found->first);
            auto known = store_.known.find(token);
            out += known == store_.known.end() ? std::string(token)
                   : known->second.is_string() ? known->second.get<std::string>()
                                               : known->second.dump();
            text.remove_prefix(found->second);
        }
        return out + std::string(text);
    }
    std::expected<void, std::string> save_placeholders() override {
        ++store_.saves;
        return {};
    }

  private:
    TestPlaceholders& store_;
    std::unique_lock<std::mutex> lock_;
};

class TestPrivacyHooks : public ConnectorPrivacyHooks {
  public:
    std::unique_ptr<PlaceholderSession> begin_placeholders(const std::filesystem::path&) override {
        ++sessions;
        return std::make_unique<TestPlaceholderSession>(store);
    }
    bool connection_privacy_on(const ConnectorValues& values) override {
        auto found = values.find("privacy");
        // A missing setting means off, but any value other than "off", even an empty one, means
        // on.
        return found != values.end() && found->second != "off";
    }
    TestPlaceholders store;
    std::atomic<int> sessions{0};
};

}  // namespace brelin::testing
