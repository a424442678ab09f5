#pragma once
// The debug log's way into the windows: which windows are open to it and the events it sends them.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/diagnostics/debug_log.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {

// How the debug log reaches the windows, through the web views `views` gives while the shell has them.
// `has_window` is asked for every record, so the labels are mirrored under a lock instead of asking the main
// loop.
class GtkDebugWindows final : public DebugWindows {
  public:
    explicit GtkDebugWindows(WebViews* (*views)()) : views_(views) {}

    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return labels_.contains(label);
    }
    void emit(std::string_view label, std::string_view event, const OrderedJson& payload) override {
        post_to_main([views = views_, label = std::string(label), event = std::string(event),
                      text = to_json_text(payload)] {
            if (WebViews* live = views()) live->emit(label, event, text);
        });
    }
    void opened(const std::string& label) {
        std::lock_guard lock(mutex_);
        labels_.insert(label);
    }
    void closed(const std::string& label) {
        std::lock_guard lock(mutex_);
        labels_.erase(label);
    }

  private:
    WebViews* (*views_)();
    std::mutex mutex_;
    std::set<std::string, std::less<>> labels_;  // looked up by view: no string made per record
};

}  // namespace brelin
