// The closing part of each help screen: the command's own examples, then
// what every command shares (exit status, numbers, '--').
#pragma once

#include <string>

namespace dravik::cli {

// The description under a command's options: its examples and the common
// lines. `command` is the subcommand's name ("read-holding").
std::string CommandDescription(const std::string& command);

// The description under `dravik --help`: the common lines and one example.
std::string GeneralDescription();

}  // namespace dravik::cli
