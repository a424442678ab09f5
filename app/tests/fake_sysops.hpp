#pragma once
// A runner of system operations for tests and the page test host, standing in for the executor's families
// that are not in the build yet.

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/tools/sysop/run.hpp"
#include "store/files.hpp"

namespace brelin::testing {

// Runs the families not yet in the build: folder_read reads the file (its type from its name); every other
// operation answers what the test scripted for its name, else what the program's own executor answers.
class FakeSysOps : public SysOpRunner {
  public:
    using Script = std::function<SysOpResult(const SysOp& op)>;

    asio::awaitable<SysOpResult> run(const SysOp& op, AppState& state) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            ran_.push_back(sysop_name(op));
            auto found = scripts_.find(sysop_name(op));
            if (found != scripts_.end()) script = found->second;
        }
        if (script) co_return script(op);
        if (const auto* read = std::get_if<sysop::FolderRead>(&op)) co_return read_file(*read);
        co_return co_await run_builtin_sysop(op, state);
    }
    void script(std::string name, Script script) {
        std::lock_guard lock(mutex_);
        scripts_[std::move(name)] = std::move(script);
    }
    // Scripts a fixed answer.
    void answer(std::string name, Json value) {
        script(std::move(name), [value](const SysOp&) -> SysOpResult { return value; });
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    static SysOpResult read_file(const sysop::FolderRead& read) {
        std::ifstream in(read.target.path, std::ios::binary);
        if (!in) return std::unexpected(std::string("No such file or directory (os error 2)"));
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string relative = read.target.path.lexically_relative(read.target.root).generic_string();
        Json answer = Json::object();
        answer["folder"] = read.target.folder;
        answer["path"] = read.target.folder + "/" + relative;
        answer["size"] = bytes.size();
        answer["mime"] = mime_for_path(relative);
        answer["content"] = bytes;
        return answer;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<std::string> ran_;
};

}  // namespace brelin::testing
