#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace korvex {

/// Opens the display and sets the application's default window icon from the icon set;
/// false when no display opens. An icon set that cannot be read stops the process.
/// Without `gl` the toolkit loads no OpenGL driver (unless GDK_GL says otherwise); call
/// it before any thread starts.
bool start_toolkit(bool gl);

/// The window-event handler of both roles, `data` being the process arguments: a close
/// request on the background instance's window is refused and the window hidden again;
/// in the window role the close proceeds.
gboolean handle_window_event(GtkWidget* window, GdkEvent* event, gpointer data);

}  // namespace korvex
