#pragma once
// A command test app whose model calls reach a loopback fake provider: a runtime runs the tasks, and the
// shared HTTP client's transfers run on its event loop.

#include <fstream>
#include <sstream>

#include "app/tests/test_app.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::testing {

// A memory credential store whose deletions can be made to fail.
class RefusingStore : public MemoryCredentialStore {
  public:
    std::expected<void, std::string> remove(const CredentialEntry& entry) override {
        if (refuse_removes) return std::unexpected(std::string("the keyring refused to delete it"));
        return MemoryCredentialStore::remove(entry);
    }
    std::atomic<bool> refuse_removes = false;
};

struct ModelApp {
    explicit ModelApp(TestApp::Options options = {}) : app(std::move(options)) {
        runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
        app.state->services.runtime = runtime.get();
        app.state->http = *http::Client::open(http::shared_client_options(&runtime->io()));
    }
    ~ModelApp() {
        runtime->stop();
        // The HTTP client's end is posted to the runtime's event loop, which must outlive it.
        app.state->http = nullptr;
    }

    // Calls a command and waits for its answer.
    IpcAnswer call(std::string command, OrderedJson args = OrderedJson::object()) {
        return app.call_later(std::move(command), std::move(args)).get();
    }

    // The settings file's bytes, empty when there is none.
    std::string config_text() const {
        std::ifstream in(app.config_file(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    llm::testing::FakeProvider server;
    TestApp app;
    std::unique_ptr<Runtime> runtime;
};

}  // namespace brelin::testing
