#pragma once
// The window operations of the placement rules (app/desktop/winstate.hpp) on a GTK window. Main thread only.
// Sizes and positions are GDK's units, which are desktop pixels at scale 1.

#include <gtk/gtk.h>

#include "app/desktop/winstate.hpp"

namespace brelin {

class GtkWindowOps final : public WindowOps {
  public:
    explicit GtkWindowOps(GtkWindow* window) : window_(window) {}

    std::optional<bool> is_maximized() override;
    std::optional<bool> is_fullscreen() override;
    std::optional<bool> is_minimized() override;
    std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> outer_size() override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() override;
    void move(std::int32_t x, std::int32_t y) override;
    void set_inner_size(std::uint32_t w, std::uint32_t h) override;
    void maximize() override;
    void leave_fullscreen() override;
    void show() override;
    void unminimize() override;
    void focus() override;
    std::optional<std::vector<Monitor>> monitors() override;
    std::optional<Monitor> primary_monitor() override;

  private:
    std::optional<GdkRectangle> frame() const;
    GtkWindow* window_;
};

}  // namespace brelin
