// Parity as people write it, read in one place for every line: the serial
// line to the device (a channel file's "transport.parity", dravik's -P and
// the parity letter of --line 8E1) and the serial line behind the device
// (the transit "parity" setting, a number to the module).
//
// Words and letters are the same on both lines: none, even, odd, mark,
// space, or N, E, O, M, S, in any case. The line behind the device also
// takes the module's numbers: 0 none, 1 odd, 2 even, 3 mark, 4 space. The
// line to the device takes none, even and odd only (a tty has no portable
// mark or space parity).
#pragma once

#include <string>
#include <string_view>

namespace dravik::host {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };

enum class ParityLine {
  kDevice,   // the serial line to the device: none, even, odd
  kTransit,  // the line behind the device: every parity, and the numbers 0 to 4
};

// Reads `text` for `line`. On failure *problem says what the line takes
// ("want none, even or odd (N, E, O)").
bool ParseParity(std::string_view text, ParityLine line, Parity* out, std::string* problem);

// 'N', 'O', 'E', 'M', 'S'.
char ParityLetter(Parity parity);
// The module's number of the transit "parity" setting: 0 to 4.
int ParityNumber(Parity parity);
// "none", "odd", "even", "mark", "space".
const char* ParityWord(Parity parity);

}  // namespace dravik::host
