#pragma once
// The windows of desktop widgets and app windows on GTK: "desktop-widget.html" in a window labelled
// "deskwidget-<n>". A widget is undecorated, off the taskbar and pager, kept below other windows (above them
// when pinned); an app window is an ordinary window with the app's icon and the window class
// "com.kolvane.brelin.app.<id>" that its launcher names. Rectangles are physical pixels: GTK's logical ones
// times the monitor's scale.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop_widgets/desktop_widgets.hpp"

namespace brelin {

class WebViews;

// `views` gives the layer while it lives (null once the windows are going); `made` is told each label made.
std::shared_ptr<WidgetWindows> make_gtk_widget_windows(std::function<WebViews*()> views,
                                                       std::function<void(const std::string&)> made);

// The window's outer position and inner size in physical pixels; none when it cannot be read, is empty or
// is minimized.
std::optional<Rect> widget_window_rect(GtkWindow* window);

// Whether (x, y) of a widget's page, `width` wide, is on the × of its bar (css/desktop-widget.css: a 28 px
// bar, its last 24 x 22 button 3 px from the right). The shell closes a widget whose page hangs when the
// person clicks there, without the page.
bool on_widget_close_button(int width, double x, double y);

}  // namespace brelin
