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

bool start_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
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
