#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.hpp"

namespace korvex {

/// The path of this program's own executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

/// What a detached child's standard input, output and error are.
enum class ChildStreams {
  inherited,  ///< this process's own
  null,       ///< /dev/null: the child holds no terminal or pipe of the process that started it
};

/// Starts `program` with `args` as a new process in a session of its own (so the
/// terminal's Ctrl-C and hang-up do not reach it), standard streams as `streams` says
/// and signals as a fresh process has them. Nobody waits for it, but a thread of this
/// process collects its exit so that it never stays a zombie. Answers whether it started
/// (false also when /dev/null cannot be opened for it).
bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    ChildStreams streams = ChildStreams::inherited);

/// The full path of `program` found on PATH (as a shell would, for a name without a
/// slash; a name with a slash is taken as it is), or nothing when no executable file
/// of that name is there.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

/// A child process whose standard output and error come to this process through pipes.
struct PipedChild {
  int pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

/// Starts `program` (looked up on PATH) with `args`, standard input inherited, standard
/// output and error into pipes (both read ends close on exec), signals as a fresh
/// process has them. The child gets SIGKILL when the calling thread ends
/// (PR_SET_PDEATHSIG), so it never outlives the thread that waits for it, not even when
/// it ignores SIGTERM; a caller that ends it gracefully signals it before that. Failure
/// carries the system's text ("No such file or directory").
Outcome<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

/// Blocks until the child has ended, without collecting it: its pid stays its own (a
/// zombie) until `reap_child`, so signalling it meanwhile can never reach a stranger.
void wait_until_ended(int pid);

/// Collects an ended (or ending) child; blocks until it has ended.
void reap_child(int pid);

/// Sends `signal` to the child; answers whether it was delivered.
bool signal_child(int pid, int signal);

/// Hands an http, https or mailto address to the desktop's opener (xdg-open) as one
/// argument, never through a shell. Other addresses are refused (false).
bool open_with_desktop(const std::string& address);

/// The signals that end the background instance as Quit does: SIGTERM, SIGINT and
/// SIGHUP, the last unless the program was started with it ignored (as `nohup` does),
/// which it then stays. Decided at the first call, which must come before anything
/// handles or blocks them.
const std::vector<int>& termination_signals();

/// Blocks the `termination_signals` in the calling thread and in every thread it starts
/// afterwards, so that only `wait_for_termination_signal` takes them.
void block_termination_signals();

/// Waits up to `timeout` for one of the `termination_signals`, blocked beforehand;
/// answers whether one came.
bool wait_for_termination_signal(std::chrono::milliseconds timeout);

}  // namespace korvex
