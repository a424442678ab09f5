#pragma once
// The downloads of models and voices now running: model id to the download's cancel flag. Both kinds share
// it, so an id runs at most once. Thread-safe; the lock is held only for the look-up or change itself.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::speech {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
  public:
    // A fresh flag for the id, or none when a download of it already runs.
    CancelFlag start(std::string_view id);
    // The download of the id has ended.
    void finish(std::string_view id);
    // Sets the id's flag; false when no download of it runs.
    bool cancel(std::string_view id);
    bool running(std::string_view id) const;
    std::vector<std::string> ids() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// The one registry of the process.
DownloadRegistry& download_registry();

}  // namespace brelin::speech
