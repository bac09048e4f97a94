// A settings folder as a careless user or a hostile local program may leave it: every
// case must end with a clear text, never a hang, a crash or a lost file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "platform/secret_protection.hpp"
#include "state/exchanges.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"
#include "state/secrets.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using korvex::testing::read_file;
using korvex::testing::TempDir;
using korvex::testing::write_file;

/// The settings folder of one case and what was put in it.
struct Folder {
  fs::path dir;
  fs::path file() const { return dir / "credentials.json"; }
  fs::path key() const { return dir / kSecretKeyFileName; }
};

std::string text_of(const Outcome<std::string>& outcome) { return outcome.ok() ? outcome.value() : outcome.error(); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<fs::path> set_aside(const Folder& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder.dir)) {
    if (entry.path().filename().string().rfind("credentials.json.corrupt-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

/// "" when the bot log holds the line that names the kept file and the reason.
std::string told_about_set_aside(AppContext& ctx, const Folder& folder, const std::string& reason) {
  std::vector<fs::path> aside = set_aside(folder);
  if (aside.size() != 1) return "expected one file set aside, found " + std::to_string(aside.size());
  const std::string line = "[System] The settings file " + folder.file().string() + " could not be read (" + reason +
                           "); it was kept as " + aside[0].string() + " and the settings start afresh.";
  const std::vector<std::string> log = get_bot_log(ctx).value();
  for (const std::string& entry : log) {
    if (entry.size() > 11 && entry.substr(11) == line) return "";
  }
  return "the bot log does not say: " + line;
}

std::string link_refusal(const Folder& folder) {
  return "Could not write the settings file " + folder.file().string() +
         ": it is a symbolic link, and a save would replace the link with a file; put the file it points to in its "
         "place";
}

struct Case {
  const char* name;
  /// Lays out the folder (created empty beforehand). Answers "skip: why" to skip.
  std::function<std::string(const Folder&)> prepare;
  /// What a user does; answers the text the user sees.
  std::function<std::string(AppContext&)> act;
  std::string (*expected)(const Folder&);
  /// "" when what was there is still there; otherwise what went wrong.
  std::function<std::string(AppContext&, const Folder&)> intact;
  /// Runs in a child process of its own (resource limits, a mount).
  bool own_process = false;
};

std::string run_case(const Case& c, const Folder& folder) {
  fs::create_directories(folder.dir);
  std::string prepared = c.prepare(folder);
  if (!prepared.empty()) return prepared;
  AppContext ctx(folder.dir);
  std::string said = c.act(ctx);
  std::string expected = c.expected(folder);
  std::string report;
  if (said != expected) report += "said: " + said + "\nwanted: " + expected + "\n";
  std::string damage = c.intact(ctx, folder);
  if (!damage.empty()) report += "damage: " + damage + "\n";
  return report;
}

/// Runs the case in a child and answers its report, so that limits and mounts stay there.
std::string run_in_child(const Case& c, const Folder& folder) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report = run_case(c, folder);
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child died (status " + std::to_string(status) + ")";
  return report;
}

constexpr const char* kStored = R"({"active_exchange": "Bybit", "onboarding_completed": true})";

std::string set_kraken(AppContext& ctx) { return text_of(set_active_exchange(ctx, "Kraken")); }
std::string saved_kraken(const Folder&) { return "Active exchange set to Kraken"; }
std::string save_ai_key(AppContext& ctx) { return text_of(save_openrouter_key(ctx, "sk-or-v1-hostile")); }

std::string file_still_holds(const fs::path& file, const std::string& bytes) {
  return read_file(file) == bytes ? "" : file.string() + " changed";
}

/// Fills the mounted folder to the last byte, leaving the settings file as it is.
void fill_up(const fs::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST(HostileSettingsFolder, EveryCaseEndsInAClearTextAndKeepsWhatWasThere) {
  const std::string big = "{\"a\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {"a named pipe as the settings file",
       [](const Folder& f) { return ::mkfifo(f.file().c_str(), 0600) == 0 ? "" : "no fifo"; },
       set_kraken, saved_kraken,
       [](AppContext& ctx, const Folder& f) {
         std::string told = told_about_set_aside(ctx, f, "it is not a regular file");
         if (!told.empty()) return told;
         if (fs::status(set_aside(f)[0]).type() != fs::file_type::fifo) return std::string("the pipe is gone");
         return std::string(get_active_exchange(ctx).value() == "Kraken" ? "" : "not saved");
       }},
      {"an endless file behind a link",
       [](const Folder& f) { return ::symlink("/dev/zero", f.file().c_str()) == 0 ? "" : "no link"; },
       set_kraken, link_refusal,
       [](AppContext& ctx, const Folder& f) {
         if (fs::read_symlink(f.file()) != "/dev/zero") return std::string("the link was replaced");
         // The change stays in this process's copy.
         return std::string(get_active_exchange(ctx).value() == "Kraken" ? "" : "the change was lost");
       }},
      {"a settings file larger than 4 MiB",
       [&big](const Folder& f) {
         write_file(f.file(), big);
         return "";
       },
       set_kraken, saved_kraken,
       [&big](AppContext& ctx, const Folder& f) {
         std::string told = told_about_set_aside(ctx, f, "it is larger than 4 MiB");
         if (!told.empty()) return told;
         return file_still_holds(set_aside(f)[0], big);
       }},
      {"a settings file that is a link to a file elsewhere",
       [](const Folder& f) {
         write_file(f.dir / "elsewhere.json", kStored);
         return ::symlink("elsewhere.json", f.file().c_str()) == 0 ? "" : "no link";
       },
       [](AppContext& ctx) {
         std::string before = get_active_exchange(ctx).value();
         return before + " / " + set_kraken(ctx);
       },
       [](const Folder& f) { return "Bybit / " + link_refusal(f); },
       [](AppContext&, const Folder& f) {
         if (!fs::is_symlink(f.file())) return std::string("the link was replaced");
         return file_still_holds(f.dir / "elsewhere.json", kStored);
       }},
      {"a key file of another user",
       [](const Folder& f) {
         write_file(f.key(), std::string(32, 'k'));
         ::chmod(f.key().c_str(), 0600);
         return ::chown(f.key().c_str(), 4242, 4242) == 0 ? "" : "skip: cannot give a file away here";
       },
       save_ai_key,
       [](const Folder& f) { return "Could not use the secret key file " + f.key().string() + ": it belongs to another user"; },
       [](AppContext& ctx, const Folder& f) {
         struct stat st {};
         ::stat(f.key().c_str(), &st);
         if (st.st_uid != 4242) return std::string("the key file changed hands");
         if (check_api_keys(ctx).value() || ctx.open_settings().value()->has("openrouter_key")) return std::string("stored");
         return file_still_holds(f.key(), std::string(32, 'k'));
       }},
      {"a key file that is a link",
       [](const Folder& f) {
         write_file(f.dir / "other.key", std::string(32, 'k'));
         return ::symlink("other.key", f.key().c_str()) == 0 ? "" : "no link";
       },
       save_ai_key,
       [](const Folder& f) { return "Could not use the secret key file " + f.key().string() + ": it is a symbolic link"; },
       [](AppContext&, const Folder& f) {
         if (!fs::is_symlink(f.key())) return std::string("the link was replaced");
         return file_still_holds(f.dir / "other.key", std::string(32, 'k'));
       }},
      {"a folder and a key file open to others",
       [](const Folder& f) {
         ::chmod(f.dir.c_str(), 0755);
         write_file(f.key(), std::string(32, 'k'));
         ::chmod(f.key().c_str(), 0644);
         write_file(f.file(), kStored);
         ::chmod(f.file().c_str(), 0644);
         return "";
       },
       [](AppContext& ctx) {
         std::string saved = save_ai_key(ctx);
         return saved + " / " + get_openrouter_key(ctx).value();
       },
       [](const Folder&) { return std::string("OpenRouter key saved / sk-or-v1-hostile"); },
       [](AppContext&, const Folder& f) {
         for (const auto& [path, mode] : {std::pair{f.dir, 0700u}, {f.key(), 0600u}, {f.file(), 0600u}}) {
           if (mode_of(path) != mode) return path.string() + " has mode " + std::to_string(mode_of(path));
         }
         return file_still_holds(f.key(), std::string(32, 'k'));
       }},
      {"sealed values swapped between the two secret settings",
       [](const Folder& f) {
         {
           AppContext earlier(f.dir);
           if (!save_api_keys(earlier, ApiKeys{"key-1", "secret-1", "pass-1"}).ok()) return "not saved";
           if (!save_openrouter_key(earlier, "sk-or-v1-hostile").ok()) return "not saved";
         }
         Json stored = Json::parse(read_file(f.file()));
         std::swap(stored["api_keys"], stored["openrouter_key"]);
         write_file(f.file(), stored.dump());
         return "";
       },
       [](AppContext& ctx) {
         std::string said = "[" + get_openrouter_key(ctx).value() + "] ";
         said += to_json_text(get_api_keys(ctx).value()) + " ";
         return said + std::to_string(static_cast<int>(read_key_record(ctx).value().state));
       },
       [](const Folder&) { return "[] null " + std::to_string(static_cast<int>(KeyRecord::State::wrong_form)); },
       [](AppContext& ctx, const Folder&) {
         return std::string(check_api_keys(ctx).value() ? "" : "the swapped value was dropped");
       }},
      {"a full disk",
       [](const Folder& f) -> std::string {
         if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", f.dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
           return "skip: cannot mount a small file system here";
         }
         write_file(f.file(), kStored);
         fill_up(f.dir);
         return "";
       },
       set_kraken,
       [](const Folder& f) { return "Could not write the settings file " + f.file().string() + ": No space left on device"; },
       [](AppContext&, const Folder& f) { return file_still_holds(f.file(), kStored); }, true},
      {"a file-size limit below the settings file",
       [](const Folder& f) -> std::string {
         write_file(f.file(), kStored);
         struct rlimit limit {512, 512};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "skip: no limit";
       },
       [](AppContext& ctx) { return text_of(set_active_exchange(ctx, std::string(2000, 'K'))).substr(0, 200); },
       [](const Folder& f) { return "Could not write the settings file " + f.file().string() + ": File too large"; },
       [](AppContext&, const Folder& f) { return file_still_holds(f.file(), kStored); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Folder folder{dir.path() / "com.korvex.pro"};
    std::string report = c.own_process ? run_in_child(c, folder) : run_case(c, folder);
    if (report.rfind("skip:", 0) == 0) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, report.c_str());
      continue;
    }
    EXPECT_EQ(report, "");
  }
}

}  // namespace
}  // namespace korvex
