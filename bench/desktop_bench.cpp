// Start-up and memory of the desktop roles under Xvfb: the window role from exec to its
// first painted frame and the PSS of its processes (the window's and WebKit's), and the
// background role's idle RSS/PSS with a display (tray, no web view) and without one.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/canned_server.hpp"
#include "desktop/desktop_support.hpp"
#include "shell/http_test_support.hpp"

namespace {

using korvex::testing::Launched;
using korvex::testing::TempDir;

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") m.rss_kib = value;
    if (key == "Pss:") m.pss_kib = value;
  }
  return m;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = korvex::testing::read_file(entry.path() / "stat");
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == parent) {
        out.push_back(std::stoi(name));
        frontier.push_back(std::stoi(name));
      }
    }
  }
  return out;
}

std::string comm_of(pid_t pid) {
  std::string comm = korvex::testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  auto& session = korvex::testing::DesktopSession::get();
  if (!session.ready()) {
    std::fprintf(stderr, "Xvfb or dbus-daemon could not be started\n");
    return 1;
  }
  const auto program = korvex::testing::testing_program_path();

  // Window role, from exec to the first painted frame.
  // Stands in for a running background instance, so the window starts none.
  korvex::testing::CannedServer instance("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  std::vector<double> startup_ms;
  std::vector<double> total_pss;
  const int runs = 5;
  for (int run = 0; run < runs; ++run) {
    TempDir home;
    auto start = std::chrono::steady_clock::now();
    Launched window(program, {},
                    {"XDG_CONFIG_HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                     "KORVEX_TEST_WEB_PORT=" + std::to_string(instance.port()), "KORVEX_TEST_ANNOUNCE_FIRST_FRAME=1"},
                    home.path());
    if (!korvex::testing::eventually(
            [&] { return window.standard_output().find("first frame painted") != std::string::npos; },
            std::chrono::seconds(30))) {
      std::fprintf(stderr, "the window never painted: %s\n", window.standard_error().c_str());
      return 1;
    }
    startup_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Memory own = memory_of(window.pid());
    long pss = own.pss_kib;
    std::printf("run %d: first frame after %.0f ms; window process PSS %ld KiB (RSS %ld)", run, startup_ms.back(),
                own.pss_kib, own.rss_kib);
    for (pid_t child : descendants(window.pid())) {
      Memory m = memory_of(child);
      pss += m.pss_kib;
      std::printf("; %s PSS %ld KiB", comm_of(child).c_str(), m.pss_kib);
    }
    std::printf("; total PSS %ld KiB\n", pss);
    total_pss.push_back(static_cast<double>(pss));
    window.signal(SIGTERM);
    window.wait_exit();
  }
  std::printf("window role: median first frame %.0f ms, median total PSS %.1f MiB over %d runs\n", median(startup_ms),
              median(total_pss) / 1024.0, runs);

  // Background role, idle, with a display (tray, hidden window without a web view) and
  // without one (headless), side by side.
  TempDir tray_home, headless_home;
  std::filesystem::create_directories(tray_home.path() / "run");
  ::chmod((tray_home.path() / "run").c_str(), 0700);
  using korvex::testing::free_port;
  Launched tray(program, {"--daemon"},
                {"XDG_CONFIG_HOME=" + tray_home.path().string(), "XDG_RUNTIME_DIR=" + (tray_home.path() / "run").string(),
                 "KORVEX_TEST_WEB_PORT=" + std::to_string(free_port())},
                tray_home.path());
  Launched headless(program, {"--daemon"},
                    // Every variable that may point at a display is emptied, GDK_BACKEND (set for
                    // the window runs above) included, or the instance would load the toolkit.
                    {"XDG_CONFIG_HOME=" + headless_home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                     "WAYLAND_SOCKET=", "GDK_BACKEND=", "XDG_RUNTIME_DIR=",
                     "KORVEX_TEST_WEB_PORT=" + std::to_string(free_port())},
                    headless_home.path());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  Memory with_display = memory_of(tray.pid());
  Memory without = memory_of(headless.pid());
  std::printf("background role idle: with display (tray) RSS %ld KiB, PSS %ld KiB; headless RSS %ld KiB, PSS %ld KiB\n",
              with_display.rss_kib, with_display.pss_kib, without.rss_kib, without.pss_kib);
  tray.signal(SIGTERM);
  headless.signal(SIGTERM);
  tray.wait_exit();
  headless.wait_exit();
  return 0;
}
