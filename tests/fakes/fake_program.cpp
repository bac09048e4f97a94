/*
 * Starts a fake service's program through posix_spawn with its standard output sent into a pipe,
 * keeps the first line it prints, and on destruction sends SIGTERM and waits for the child to end.
 */
#include "fakes/fake_program.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace korvex::testing {

FakeProgram::FakeProgram(const std::string& binary_dir, const std::string& name,
                         const std::vector<std::string>& flags) {
  std::vector<std::string> args{binary_dir + "/" + name};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets fgets see end of file when the child exits without
  // printing.
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  if (!stream) {
    close(out[0]);
    return;
  }
  char line[256];
  // Blocks until the child prints a line or exits; a line that fits keeps its newline.
  if (std::fgets(line, sizeof line, stream)) first_line_ = line;
  std::fclose(stream);
}

FakeProgram::~FakeProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace korvex::testing
