#pragma once
// The tray icon and its menu: "Show Brelin" and "Quit", each with the shell's callback. AppIndicator has no
// left-click event: "Show Brelin" stands for it, and is also the middle-click action.
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>

namespace brelin {

class Tray {
  public:
    struct Callbacks {
        std::function<void()> show;
        std::function<void()> quit;
    };

    static std::unique_ptr<Tray> make(Callbacks callbacks);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The texts of the menu's two items (the page sets them in the person's language).
    void set_labels(const std::string& show, const std::string& quit);

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brelin
