// A Model Context Protocol server for the connector tests. It speaks JSON-RPC 2.0 over its standard input
// and output, one message per line, and writes every line it receives to the log file given with --log. Its
// behaviour is picked by the words after the log file:
//   exit-on-call   writes to stderr and exits when a tool is called
//   silent-call    never answers "tools/call"
//   text-id        answers every request with its id as text
//   bad-utf8       answers "tools/call" with a line that is not UTF-8
//   stderr-exit    writes 10 KB to stderr and exits on "initialize"
//   hang-init      never answers "initialize"
//   print-token    writes "token=" and its API_TOKEN to stderr and exits on "initialize"
//   pages          every "tools/list" answer carries a next cursor
//   grandchild     starts a grandchild that sleeps; its pid goes to the log as "grandchild <pid>"
//   fds            the log gets "fds <n,n,…>": the descriptors open at start
//   ping           asks the client a "ping" with a text id before answering "initialize"
//   environ        answers every "tools/call" with its whole environment, one variable a line
//   tool=<name>    lists one more tool of that name
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

extern char** environ;

using nlohmann::json;

namespace {

std::ofstream journal;
std::set<std::string> modes;

bool mode(const std::string& name) {
    return modes.contains(name);
}

void send(const json& message) {
    std::cout << message.dump() << "\n" << std::flush;
}

void answer(const json& request, json result) {
    json out = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
    if (mode("text-id")) out["id"] = std::to_string(request["id"].get<long long>());
    send(out);
}

std::string open_fds() {
    std::string list;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        std::set<int> fds;
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                fds.insert(std::atoi(entry->d_name));
        ::closedir(dir);
        for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--log") return 2;
    const std::string inherited = open_fds();  // before the log file adds one of its own
    journal.open(argv[2], std::ios::app);
    for (int i = 3; i < argc; ++i) modes.insert(argv[i]);
    journal << "pid " << ::getpid() << "\n";
    if (const char* level = std::getenv("LOG_LEVEL")) journal << "env LOG_LEVEL=" << level << "\n";
    if (mode("fds")) journal << "fds " << inherited << "\n";
    if (mode("grandchild")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
            _exit(1);
        }
        journal << "grandchild " << child << "\n";
    }
    journal << std::flush;

    int pages = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        journal << line << "\n" << std::flush;
        json request = json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("method")) continue;  // an answer to our ping
        const std::string method = request["method"];
        if (!request.contains("id")) continue;
        if (method == "initialize") {
            if (mode("hang-init")) continue;
            if (mode("print-token")) {
                const char* token = std::getenv("API_TOKEN");
                std::cerr << "starting; token=" << (token ? token : "") << "\n" << std::flush;
                return 5;
            }
            if (mode("stderr-exit")) {
                // 10 KB whose last 4096 bytes begin inside a two-byte character.
                std::cerr << std::string(10 * 1024 - 2 - 4095, 'e') << "\xc3\xa9" << std::string(4095, 'f')
                          << std::flush;
                return 3;
            }
            if (mode("ping")) send({{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}});
            std::cout << "a log line that is not JSON\n";
            send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
            answer(request, {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}});
        } else if (method == "tools/list") {
            ++pages;
            json tools = json::array();
            tools.push_back(
                {{"name", "read.file"},
                 {"description", "Reads a file."},
                 {"annotations", {{"readOnlyHint", true}}},
                 {"inputSchema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
            tools.push_back({{"name", "read_file"}, {"title", "Read another file"}});
            for (const std::string& word : modes)
                if (word.starts_with("tool=")) tools.push_back({{"name", word.substr(5)}});
            json result = {{"tools", tools}};
            if (mode("pages")) result["nextCursor"] = "page" + std::to_string(pages);
            answer(request, result);
        } else if (method == "tools/call") {
            if (mode("exit-on-call")) {
                std::cerr << "the server gave up\n" << std::flush;
                return 4;
            }
            if (mode("silent-call")) continue;
            if (mode("bad-utf8")) {
                std::cout << "\xff\xfe\n" << std::flush;
                continue;
            }
            if (mode("environ")) {
                std::string all;
                for (char** entry = environ; *entry; ++entry) all += std::string(*entry) + "\n";
                answer(request, {{"content", json::array({{{"type", "text"}, {"text", all}}})}});
                continue;
            }
            const json params = request["params"];
            answer(request,
                   {{"content", json::array({{{"type", "text"},
                                              {"text", "called " + params["name"].get<std::string>() +
                                                           " with " + params["arguments"].dump()}}})}});
        } else {
            send({{"jsonrpc", "2.0"},
                  {"id", request["id"]},
                  {"error", {{"code", -32601}, {"message", "nope"}}}});
        }
    }
    return 0;
}
