/*
 * Turns parity text into an enum value and back into a letter, number or word, all from one table.
 * Parsing scans the rows for a match and then checks that the line can take it, while the three
 * output functions look up the row by its enum value.
 */
#include "hostlib/parity.h"

#include <glib.h>

#include <iterator>

namespace dravik::host {
namespace {

struct ParityName {
  const char* word;
  Parity parity;
  char letter;
  char number;  // the transit setting's digit
  bool device;  // the line to the device can take it
};

// In the order of the module's numbers.
constexpr ParityName kParities[] = {
    {"none", Parity::kNone, 'N', '0', true},    {"odd", Parity::kOdd, 'O', '1', true},
    {"even", Parity::kEven, 'E', '2', true},    {"mark", Parity::kMark, 'M', '3', false},
    {"space", Parity::kSpace, 'S', '4', false},
};

const ParityName& Find(Parity parity) {
  for (const ParityName& name : kParities) {
    if (name.parity == parity) {
      return name;
    }
  }
  // A value with no row in the table reads as none, so callers always get a valid reference.
  return kParities[0];
}

}  // namespace

bool ParseParity(std::string_view text, ParityLine line, Parity* out, std::string* problem) {
  const bool transit = line == ParityLine::kTransit;
  // g_ascii_strcasecmp needs a terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string whole(text);
  for (const ParityName& name : kParities) {
    const bool word = g_ascii_strcasecmp(whole.c_str(), name.word) == 0;
    const bool letter = text.size() == 1 && g_ascii_toupper(text[0]) == name.letter;
    // Digits count on the transit line only: "3" gives kMark there, but on the device line it
    // matches no row and ends in the general message.
    const bool number = transit && text.size() == 1 && text[0] == name.number;
    if (!word && !letter && !number) {
      continue;
    }
    // Checked after the match, so that "M" on the device line is told that mark belongs elsewhere.
    // *out stays untouched on failure.
    if (!transit && !name.device) {
      *problem = std::string(name.word) +
                 " parity is for the line behind the device; the line to the device takes "
                 "none, even or odd (N, E, O)";
      return false;
    }
    *out = name.parity;
    return true;
  }
  *problem = transit ? "want none, odd, even, mark or space (N, O, E, M, S), or the module's "
                       "number 0 to 4 in that order"
                     : "want none, even or odd (N, E, O)";
  return false;
}

char ParityLetter(Parity parity) { return Find(parity).letter; }

int ParityNumber(Parity parity) { return Find(parity).number - '0'; }

const char* ParityWord(Parity parity) { return Find(parity).word; }

}  // namespace dravik::host
