#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/terminal.hpp"

namespace korvex {

namespace {

termios saved_terminal{};

void restore_and_reraise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> read_hidden_line(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return read_stdin_line();
  termios quiet = saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  auto old_int = ::signal(SIGINT, restore_and_reraise);
  auto old_term = ::signal(SIGTERM, restore_and_reraise);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::optional<std::string> line = read_stdin_line();
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(SIGINT, old_int);
  ::signal(SIGTERM, old_term);
  return line;
}

}  // namespace korvex
