#pragma once
// The tray icon and its menu: "Show Brelin" and "Quit", each with the shell's callback. AppIndicator has no
// left-click event: "Show Brelin" stands for it, and is also the middle-click action. The icon is Brelin's
// mark, from a file (a tray host reads icons by name from a folder, not from the program's memory).
//
// Main thread only.

#include <filesystem>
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

    // `icon`: the mark's file; its folder is given to the tray host as the icon folder, its stem as the
    // icon's name. Empty, or a file that is missing: a generic icon of the system.
    static std::unique_ptr<Tray> make(Callbacks callbacks, const std::filesystem::path& icon);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The texts of the menu's two items (the page sets them in the person's language).
    void set_labels(const std::string& show, const std::string& quit);
    // The icon's name and folder as the tray host is told them.
    std::string icon_name() const;
    std::string icon_folder() const;

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brelin
