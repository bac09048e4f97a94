#include <string>
#include <vector>

#include "shell/roles.hpp"
#include "state/app_context.hpp"

#ifdef KORVEX_TESTING
#include <cstdlib>

#include "shell/test_endpoints.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  korvex::AppContext ctx(korvex::default_config_dir());
#ifdef KORVEX_TESTING
  korvex::apply_test_endpoints(ctx.endpoints, [](const char* name) { return std::getenv(name); });
#endif
  if (korvex::wants_set_web_password(args)) return korvex::run_set_web_password(ctx.config_dir);
  if (korvex::is_background_role(args)) return korvex::run_background_role(ctx);
  return korvex::run_window_role(ctx);
}
