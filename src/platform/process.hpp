#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

/// The path of this program's own executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

/// Starts `program` with `args` as a new process in a session of its own (so the
/// terminal's Ctrl-C and hang-up do not reach it), standard handles inherited and
/// signals as a fresh process has them. It is not waited for. Answers whether it started.
bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts
/// afterwards, so that only `wait_for_termination_signal` takes them.
void block_termination_signals();

/// Waits up to `timeout` for SIGTERM or SIGINT, blocked beforehand; answers whether one
/// came.
bool wait_for_termination_signal(std::chrono::milliseconds timeout);

}  // namespace korvex
