#pragma once

#include <optional>
#include <string>

namespace korvex {

/// Whether standard input is a terminal.
bool stdin_is_terminal();

/// Writes `prompt` to standard error and reads one line from the terminal on standard
/// input with echo turned off (restored afterwards, also on Ctrl-C). Nothing at end of
/// input.
std::optional<std::string> read_hidden_line(const std::string& prompt);

/// One line of standard input without its line end ("\n" or "\r\n"). Nothing when the
/// input ends before any byte.
std::optional<std::string> read_stdin_line();

}  // namespace korvex
