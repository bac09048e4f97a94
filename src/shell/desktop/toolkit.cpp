#include "shell/desktop/toolkit.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/desktop/icons.hpp"
#include "shell/roles.hpp"

namespace korvex {

namespace {

void set_default_window_icon() {
  GList* pictures = nullptr;
  for (const IconPicture& icon : icon_set()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        pictures = g_list_append(pictures, g_object_ref(pixbuf));
      }
    }
    g_object_unref(loader);
  }
  if (pictures == nullptr) {
    std::fprintf(stderr, "The application has no default window icon\n");
    std::abort();
  }
  gtk_window_set_default_icon_list(pictures);
  g_list_free_full(pictures, g_object_unref);
}

}  // namespace

bool start_toolkit(bool gl) {
  // GTK chooses its X visual through GLX as it opens the display, which loads the GL
  // driver (with a software renderer, LLVM too: tens of MiB) into a process that never
  // draws with GL. The setting is taken back once the display is open, so the processes
  // this one starts do not inherit it.
  const bool quiet_gl = !gl && std::getenv("GDK_GL") == nullptr;
  if (quiet_gl) ::setenv("GDK_GL", "disable", 1);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (quiet_gl) ::unsetenv("GDK_GL");
  if (!opened) return false;
  set_default_window_icon();
  return true;
}

gboolean handle_window_event(GtkWidget* window, GdkEvent*, gpointer data) {
  const auto* args = static_cast<const std::vector<std::string>*>(data);
  if (is_background_role(*args)) {
    gtk_widget_hide(window);
    return TRUE;
  }
  return FALSE;
}

}  // namespace korvex
