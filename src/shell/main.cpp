#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/process.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/leak_suppressions.hpp"
#include "shell/roles.hpp"
#include "shell/tunnel.hpp"
#include "state/app_context.hpp"

#ifdef KORVEX_TESTING
#include "shell/test_endpoints.hpp"
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return korvex::kToolkitLeakSuppressions; }
#endif

namespace {

/// Loads the role's desktop shell from its module beside the executable and runs it:
/// the tray's (GTK, the session bus) for the background role, the window's (GTK,
/// WebKit) otherwise. The toolkit's libraries are loaded only here: a headless
/// background instance never maps or relocates them, and the tray never maps WebKit.
int run_desktop_module(korvex::AppContext& ctx, const std::vector<std::string>& args,
                       const korvex::DesktopOptions& options) {
  const bool background = korvex::is_background_role(args);
  std::optional<std::filesystem::path> self = korvex::current_executable_path();
  if (!self) {
    std::fprintf(stderr, "Could not load the desktop shell: the program's own folder cannot be found\n");
    return korvex::run_without_display(ctx, background);
  }
  std::filesystem::path module = self->parent_path() / (background ? korvex::kTrayModuleName : korvex::kWindowModuleName);
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
  void* entry =
      handle != nullptr ? ::dlsym(handle, background ? korvex::kTrayModuleEntry : korvex::kWindowModuleEntry) : nullptr;
  if (entry == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "Could not load the desktop shell: %s\n", why != nullptr ? why : module.c_str());
    return korvex::run_without_display(ctx, background);
  }
  using Entry = decltype(&korvex_run_tray_shell);
  static_assert(std::is_same_v<Entry, decltype(&korvex_run_window_shell)>);
  return reinterpret_cast<Entry>(entry)(ctx, args, options);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  korvex::AppContext ctx(korvex::default_config_dir());
  korvex::DesktopOptions options;
#ifdef KORVEX_TESTING
  // The testing program publishes nothing unless a test names a tunnel host.
  korvex::apply_test_endpoints(ctx.endpoints, [](const char* name) { return std::getenv(name); });
  const char* announce = std::getenv("KORVEX_TEST_ANNOUNCE_FIRST_FRAME");
  options.announce_first_frame = announce != nullptr && *announce != '\0';
#else
  ctx.endpoints.tunnel_host = korvex::kTunnelHost;
#endif
  if (korvex::wants_set_web_password(args)) return korvex::run_set_web_password(ctx.config_dir);
  const bool background = korvex::is_background_role(args);
  if (!background) korvex::ensure_background_instance(ctx);
  bool display = korvex::display_may_be_reachable([](const char* name) { return std::getenv(name); },
                                                  [](const std::filesystem::path& path) {
                                                    std::error_code ignored;
                                                    return std::filesystem::exists(path, ignored);
                                                  });
  if (!display) {
    // The same check of the build's settings as with a display.
    (void)korvex::create_app_config_on_its_own_thread();
    return korvex::run_without_display(ctx, background);
  }
  return run_desktop_module(ctx, args, options);
}
