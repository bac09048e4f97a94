#pragma once

namespace korvex {

/// For the leak checker of sanitizer builds: GTK, GLib, fontconfig and WebKit keep
/// allocations for the life of the process and never free them.
inline constexpr const char* kToolkitLeakSuppressions =
    "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
    "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libpango\n"
    "leak:libharfbuzz.so\nleak:libdbusmenu\nleak:libcairo.so\nleak:libatk\nleak:libgdk_pixbuf\n";

}  // namespace korvex
