#include <string>
#include <vector>

#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/leak_suppressions.hpp"
#include "shell/roles.hpp"
#include "shell/tunnel.hpp"
#include "state/app_context.hpp"

#ifdef KORVEX_TESTING
#include <cstdlib>

#include "shell/test_endpoints.hpp"
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return korvex::kToolkitLeakSuppressions; }
#endif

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
  if (!korvex::is_background_role(args)) korvex::ensure_background_instance(ctx);
  return korvex::run_desktop_shell(ctx, args, options);
}
