// A loopback host for the page tests: serves the page folder and answers the page's browser-mode calls
// (POST /v1/host/<command>, the event stream /v1/host/events) through the program's real IPC entry and
// dispatcher, on a fresh library in a temporary folder, with tasks on a runtime as the program runs them and
// the back end's events sent on the stream. App pages are served as the program's widget scheme serves them,
// on the hosts "<id>.widget.localhost" (announced with "x-brelin-app-host"); a test registers one with POST
// /test/page (the page's HTML; answers the id) and reads the commands the host answered, with their
// arguments, with GET /test/calls. POST /test/app puts an app into the library ({"title", "prompt", "pages":
// the page of each version, oldest first}; answers its id), and GET /test/opened lists the addresses that the
// program was asked to open in the system's browser (none is opened). Not part of the product.
//
// Usage: brelin_page_test_host UI_DIR [--language CODE] [--provider ID] [--model-stream FILE]
//                              [--shared-folder NAME=PATH] [--server URL] [--picture NAME=FILE]
//                              [--app TITLE=FILE]
// With --model-stream, a loopback model (the "local" provider, no key) answers every request with the
// recorded stream FILE (server-sent events, as core/llm/tests/streams holds them). With --shared-folder, the
// library shares that folder, and reading a file of it answers as the shared-folder operations will (the test
// runner of app/tests/fake_sysops.hpp stands in for them until they are in the build). With --server, the
// library's server is the Brelin server at URL (a test's loopback fake), signed in as Ada with the session
// token "session-test"; the library itself stays in the temporary folder. --picture stores FILE as a JPEG
// picture named NAME; --app saves the page in FILE as an app titled TITLE, with "{picture}" in it replaced by
// the stored picture's id, and prints "app ID". Prints "listening on PORT" once it serves, then runs until
// its standard input closes.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/frame_screen.hpp"
#include "app/connectors/discovery.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/external_url.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/state/state.hpp"
#include "app/tests/fake_sysops.hpp"
#include "app/tests/memory_credentials.hpp"
#include "app/vault/vault.hpp"
#include "base/ids.hpp"
#include "core/api/api_client.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace {

using namespace brelin;

// The app pages' hosts in browser mode: "<id>." followed by this.
constexpr std::string_view kAppHost = "widget.localhost";
namespace fs = std::filesystem;

const char* media_type(const fs::path& file) {
    const auto ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".webp") return "image/webp";
    return "text/plain; charset=utf-8";
}

// The asset rule of the program's own scheme: the path, then ".html", then "/index.html", then the host page.
std::optional<fs::path> find_asset(const fs::path& root, std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        const auto file = fs::weakly_canonical(root / candidate);
        const auto rel = file.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        if (fs::is_regular_file(file)) return file;
    }
    return std::nullopt;
}

// A whole language, as the program's own scheme answers it (app/pages/assets.hpp): the .js files of its
// folder joined in name order, each ending its line; none when the path names no language or the folder holds
// none.
std::optional<std::string> language_file(const fs::path& root, const std::string& path) {
    auto folder = language_folder(path.starts_with('/') ? path.substr(1) : path);
    if (!folder || fs::exists(root / path.substr(1))) return std::nullopt;
    std::vector<fs::path> scripts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / *folder, error))
        if (entry.is_regular_file() && entry.path().extension() == ".js") scripts.push_back(entry.path());
    if (scripts.empty()) return std::nullopt;
    std::sort(scripts.begin(), scripts.end());
    std::string joined;
    for (const auto& script : scripts) {
        std::ifstream in(script, std::ios::binary);
        joined.append(std::istreambuf_iterator<char>(in), {}).push_back('\n');
    }
    return joined;
}

// The page's event stream: every event of the main window goes to every open stream, in order. The program
// sends a command's events into the page before its answer, on one channel; here the events and the answers
// go on connections of their own, so an answer waits until every open stream has written the events sent
// before it (`wait_written`), as the page's commands count on.
class EventStreams : public DesktopShell {
  public:
    struct Stream {
        std::deque<std::string> pending;
        // The number of the last event taken off `pending`, and of the last one written to the page.
        std::uint64_t taken = 0;
        std::uint64_t written = 0;
    };

    void emit(std::string window_label, std::string event, std::string payload_json) override {
        if (window_label != "main") return;
        std::string line =
            "data: {\"event\":" + to_json_text(OrderedJson(event)) + ",\"payload\":" + payload_json + "}\n\n";
        std::lock_guard lock(mutex_);
        ++emitted_;
        for (const auto& stream : streams_) stream->pending.push_back(line);
        changed_.notify_all();
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}

    std::shared_ptr<Stream> open() {
        auto stream = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        // Nothing sent before the stream opened is owed to it.
        stream->taken = stream->written = emitted_;
        streams_.insert(stream);
        return stream;
    }
    void close(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.erase(stream);
        changed_.notify_all();
    }
    // The next events of the stream, or a comment line after 100 ms without any (it finds out when the page
    // has gone).
    std::string next(const std::shared_ptr<Stream>& stream) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !stream->pending.empty(); });
        if (stream->pending.empty()) return ":\n\n";
        std::string out;
        while (!stream->pending.empty()) {
            out += stream->pending.front();
            stream->pending.pop_front();
        }
        stream->taken = stream->written + count_events(out);
        return out;
    }
    // The events last taken by `next` have been written to the page.
    void written(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        stream->written = stream->taken;
        changed_.notify_all();
    }
    // Waits until every open stream has written every event sent so far. A stream that stops taking (its
    // page stuck or gone without closing) is given up after 30 s rather than holding the answer for ever.
    void wait_written() {
        std::unique_lock lock(mutex_);
        const std::uint64_t sent = emitted_;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::ranges::all_of(streams_, [&](const auto& stream) { return stream->written >= sent; });
        });
    }

  private:
    // Each event is one "data:" line and a blank line; JSON text holds no line break of its own.
    static std::uint64_t count_events(std::string_view lines) {
        std::uint64_t n = 0;
        for (std::size_t at = lines.find("\n\n"); at != std::string_view::npos;
             at = lines.find("\n\n", at + 2))
            ++n;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::shared_ptr<Stream>> streams_;
    std::uint64_t emitted_ = 0;
};

// Shuts down every connection to `port` still open in this process, so that the server's threads waiting for
// a next request on them end at once.
void end_connections_to(int port) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t local_size = sizeof local;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        // Only an accepted connection has a peer; the listening socket is the server's own.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) ::shutdown(fd, SHUT_RDWR);
    }
}

IpcAnswer call(const Dispatcher& dispatcher, AppState& state, IpcRequest request) {
    std::promise<IpcAnswer> promise;
    auto answer = promise.get_future();
    IpcReply reply = [&promise](IpcAnswer a) { promise.set_value(std::move(a)); };
    ipc_entry(dispatcher, &state, std::move(request), std::move(reply));
    return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s UI_DIR [--language CODE] [--provider ID] [--model-stream FILE]\n",
                     argv[0]);
        return 2;
    }
    const fs::path root = fs::canonical(argv[1]);
    std::optional<std::string> language;
    std::optional<fs::path> model_stream;
    std::optional<std::string> shared_folder;
    std::optional<std::string> server_url;
    std::optional<std::string> picture;
    std::optional<std::string> app;
    Config config;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--language") language = argv[i + 1];
        if (flag == "--provider") config.provider = argv[i + 1];
        if (flag == "--model-stream") model_stream = argv[i + 1];
        if (flag == "--shared-folder") shared_folder = argv[i + 1];
        if (flag == "--server") server_url = argv[i + 1];
        if (flag == "--picture") picture = argv[i + 1];
        if (flag == "--app") app = argv[i + 1];
    }

    // The recorded model: every request gets the whole stream.
    httplib::Server model;
    std::thread model_serving;
    if (model_stream) {
        std::ifstream in(*model_stream, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "page test host: the stream %s cannot be read\n",
                         model_stream->string().c_str());
            return 2;
        }
        std::string recorded(std::istreambuf_iterator<char>(in), {});
        model.Post(R"(/.*)", [recorded](const httplib::Request&, httplib::Response& res) {
            res.set_content(recorded, "text/event-stream");
        });
        model.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        const int model_port = model.bind_to_any_port("127.0.0.1");
        if (model_port <= 0) {
            std::fprintf(stderr, "page test host: no port for the model\n");
            return 1;
        }
        model_serving = std::thread([&] { model.listen_after_bind(); });
        config.provider = "local";
        ProviderSettings local;
        local.base_url = "http://127.0.0.1:" + std::to_string(model_port) + "/v1";
        local.model = "recorded";
        config.providers["local"] = local;
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("MOXALT_HOME", (dir.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    for (const char* name :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_API_KEY", "MISTRAL_API_KEY", "OPENROUTER_API_KEY"})
        env.unset(name);
    testing::ScopedCredentialStore credentials;
    auto store = open_sqlite_store((dir.path() / "home" / "library.sqlite").string());
    if (!store) {
        std::fprintf(stderr, "page test host: the library cannot be opened\n");
        return 1;
    }
    std::unique_ptr<Runtime> runtime = Runtime::start({2, 2});
    std::shared_ptr<api::ApiClient> server_client;
    if (server_url) {
        auto connected = api::connect_api_server(*server_url, "session-test");
        if (!connected) {
            std::fprintf(stderr, "page test host: %s\n", connected.error().c_str());
            return 2;
        }
        server_client = std::move(*connected);
    }
    AppState state(new_moxalt_id(), std::move(config), *store, server_client);
    if (server_client) state.user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
    state.services.credentials = credentials.store;
    open_vault(state);  // as the set-up step does
    state.services.screen = make_frame_screen(state);
    state.services.forget_widget_pages = [&state](std::uint64_t task) {
        state.widget_pages.forget_widget_pages(task);
    };
    state.services.runtime = runtime.get();
    state.services.connectors = std::make_shared<ConnectorRegistry>(builtin_connectors(runtime.get()));
    state.services.connector_discovery = std::make_shared<ConnectorDiscovery>(state.services.connectors);
    auto events = std::make_shared<EventStreams>();
    state.services.desktop = events;
    auto http = http::Client::open(http::shared_client_options(&runtime->io()));
    if (!http) {
        std::fprintf(stderr, "page test host: %s\n", http.error().c_str());
        return 1;
    }
    state.http = std::move(*http);
    if (shared_folder) {
        const std::size_t equals = shared_folder->find('=');
        if (equals == std::string::npos ||
            !(*store)->add_folder(shared_folder->substr(0, equals), shared_folder->substr(equals + 1))) {
            std::fprintf(stderr, "page test host: the folder %s cannot be shared\n", shared_folder->c_str());
            return 2;
        }
        state.services.sysops = std::make_shared<testing::FakeSysOps>();
    }
    // NAME=FILE as its two parts and the file's bytes; none when it cannot be read.
    auto named_file = [](const std::string& flag) -> std::optional<std::pair<std::string, std::string>> {
        const std::size_t equals = flag.find('=');
        if (equals == std::string::npos) return std::nullopt;
        std::ifstream in(flag.substr(equals + 1), std::ios::binary);
        if (!in) return std::nullopt;
        return std::pair{flag.substr(0, equals), std::string(std::istreambuf_iterator<char>(in), {})};
    };
    std::string picture_id;
    if (picture) {
        auto file = named_file(*picture);
        if (!file) {
            std::fprintf(stderr, "page test host: the picture %s cannot be read\n", picture->c_str());
            return 2;
        }
        NewVFile stored;
        stored.name = file->first;
        stored.mime = "image/jpeg";
        auto added = (*store)->vfile_add(stored, file->second);
        if (!added) {
            std::fprintf(stderr, "page test host: the picture cannot be stored\n");
            return 2;
        }
        picture_id = std::to_string(added->record.id);
    }
    if (app) {
        auto file = named_file(*app);
        if (!file) {
            std::fprintf(stderr, "page test host: the app %s cannot be read\n", app->c_str());
            return 2;
        }
        std::string page = file->second;
        for (std::size_t at; (at = page.find("{picture}")) != std::string::npos;)
            page.replace(at, 9, picture_id);
        auto id = (*store)->insert_app("make it", file->first, page, "p", "m", "en");
        if (!id) {
            std::fprintf(stderr, "page test host: the app cannot be saved\n");
            return 2;
        }
        std::printf("app %lld\n", static_cast<long long>(*id));
    }
    auto dispatcher =
        make_dispatcher(*runtime, state.services, nullptr, [](std::function<void()> work) { work(); });
    if (!dispatcher) {
        std::fprintf(stderr, "page test host: %s\n", dispatcher.error().c_str());
        return 1;
    }
    if (language) {
        OrderedJson args = OrderedJson::object();
        args["token"] = state.ipc_token.current();
        args["language"] = *language;
        auto set =
            call(**dispatcher, state, {"set_language", to_json_text(args), {}, "main", "app://localhost"});
        if (!set) std::fprintf(stderr, "page test host: set_language: %s\n", set.error().c_str());
    }

    // Every command answered, with its arguments (the token left out), in order.
    std::mutex calls_mutex;
    Json calls = Json::array();

    httplib::Server server;
    // The browser decides when a connection is done, as it does with any server: a limit on a connection left
    // idle closed some just as a loaded browser sent its first request on them, which it does not send again
    // (a module of the page then failed to load). So a connection stays until the browser closes it or the
    // host ends (then `end_connections_to`), and there is a thread for every connection a browser keeps open
    // at most (256 in Chromium's pool).
    server.set_keep_alive_timeout(std::numeric_limits<int>::max());
    server.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server.Post(R"(/v1/host/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        IpcRequest request{
            httplib::detail::decode_url(req.matches[1], false), req.body, {}, "main", "app://localhost"};
        for (const auto& [name, value] : req.headers)
            if (name.starts_with("x-") || name.starts_with("X-")) request.headers.emplace_back(name, value);
        const bool token = request.command == "get_session_token";
        {
            Json args = parse_json(request.body).value_or(Json::object());
            if (args.is_object()) args.erase("token");
            std::lock_guard lock(calls_mutex);
            calls.push_back(Json{{"cmd", request.command}, {"args", std::move(args)}});
        }
        auto answer = call(**dispatcher, state, std::move(request));
        events->wait_written();
        if (token) res.set_header("x-brelin-app-host", std::string(kAppHost));
        if (answer) {
            res.set_content(*answer == "null" ? std::string() : *answer, "application/json");
        } else {
            res.status = 400;
            res.set_content(answer.error(), "text/plain; charset=utf-8");
        }
    });
    server.Get("/v1/host/events", [events](const httplib::Request&, httplib::Response& res) {
        auto stream = events->open();
        res.set_chunked_content_provider(
            "text/event-stream",
            [events, stream](size_t, httplib::DataSink& sink) {
                const std::string chunk = events->next(stream);
                if (!sink.write(chunk.data(), chunk.size())) return false;
                events->written(stream);
                return true;
            },
            [events, stream](bool) { events->close(stream); });
    });
    server.Post("/test/page", [&](const httplib::Request& req, httplib::Response& res) {
        std::uint64_t owner = req.has_param("owner") ? std::stoull(req.get_param_value("owner")) : 1;
        res.set_content(state.widget_pages.register_widget_page(owner, req.body), "text/plain");
    });
    server.Post("/test/app", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (!body || !body->is_object() || !(*body)["pages"].is_array() || (*body)["pages"].empty()) {
            res.status = 400;
            return;
        }
        const Json& pages = (*body)["pages"];
        auto id = (*store)->insert_app(body->value("prompt", std::string("an app")),
                                       body->value("title", std::string("App")), pages[0].get<std::string>(),
                                       "local", "recorded", "en");
        for (std::size_t i = 1; id && i < pages.size(); ++i) {
            auto saved = (*store)->update_app(*id, "change " + std::to_string(i + 1),
                                              pages[i].get<std::string>(), "local", "recorded");
            if (!saved) id = std::unexpected(saved.error());
        }
        if (!id) {
            res.status = 500;
            res.set_content(id.error().text(), "text/plain");
            return;
        }
        res.set_content(std::to_string(*id), "text/plain");
    });
    server.Post("/test/renew-token",
                [&](const httplib::Request&, httplib::Response&) { state.ipc_token.renew(new_moxalt_id()); });
    std::mutex opened_mutex;
    Json opened = Json::array();
    state.services.open_url = [&](const std::string& address) -> std::expected<void, std::string> {
        std::lock_guard lock(opened_mutex);
        opened.push_back(address);
        return {};
    };
    server.Get("/test/opened", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(opened_mutex);
        res.set_content(opened.dump(), "application/json");
    });
    server.Get("/test/calls", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(calls_mutex);
        res.set_content(calls.dump(), "application/json");
    });
    server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        // "<id>.widget.localhost[:port]" is the page host "<id>.localhost" of the widget scheme.
        std::string host = req.get_header_value("Host");
        host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
        const std::string suffix = "." + std::string(kAppHost);
        if (host.size() > suffix.size() && host.ends_with(suffix)) {
            std::string page_host = host.substr(0, host.size() - suffix.size()) + ".localhost";
            std::string target = req.target;
            WidgetResponse answer = serve_widget_request(&state, page_host, target);
            res.status = answer.status;
            for (const auto& [name, value] : answer.headers) res.set_header(name, value);
            res.set_content(answer.body, answer.content_type);
            return;
        }
        if (auto joined = language_file(root, req.path)) {
            res.set_content(*joined, "text/javascript; charset=utf-8");
            res.set_header("Cache-Control", "no-store");
            return;
        }
        // The fonts and GUN are unpacked into the build folder, as the program's asset table embeds them.
        const bool font = req.path.starts_with("/fonts/");
        const bool gun = req.path.starts_with("/vendor/gun/");
        const auto file = font  ? find_asset(BRELIN_UI_FONTS_DIR, req.path)
                          : gun ? find_asset(BRELIN_UI_GUN_DIR, req.path)
                                : find_asset(root, req.path);
        if (!file) {
            res.status = 404;
            return;
        }
        std::ifstream in(*file, std::ios::binary);
        res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), media_type(*file));
        res.set_header("Cache-Control", "no-store");
    });

    server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "page test host: no port\n");
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    // The test that started this host closes its standard input when done.
    for (std::string line; std::getline(std::cin, line);) {
    }
    server.stop();
    end_connections_to(port);
    serving.join();
    if (model_stream) {
        model.stop();
        model_serving.join();
    }
    // Turns still running end before the state they use goes.
    runtime->stop();
    return 0;
}
