// Letters that mbpoll has and dravik does not, and letters that dravik used
// for something else before: each is refused with a line that says where
// the setting lives here (and, for mbpoll's, what mbpoll means by it), so
// that a habit never passes silently.
#pragma once

#include <string>

namespace dravik::cli {

struct ForeignLetter {
  const char* long_name;  // a hidden long option, GLib needs one
  const char* reason;     // "mbpoll's RS-485 mode: dravik does not drive RTS"
  char letter;
  bool takes_value;
};

// The letters dravik refuses outright, whatever the command.
const ForeignLetter* ForeignLetters(std::size_t* count);

// For an option the command does not take ("-c", "--bandwidth"): where it
// lives instead, or "" when there is nothing to say. `command` is the
// subcommand's name.
std::string HintForUnknownOption(const std::string& option, const std::string& command);

}  // namespace dravik::cli
