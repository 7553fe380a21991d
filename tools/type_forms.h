// mbpoll's -t forms beside this tool's own type names: "4"
// and "3" (16-bit holding and input registers), "4:hex", "4:int" (signed
// 32-bit) and "4:float", which name a register table as well as a type, and
// read 32-bit values low word first unless -B says otherwise. "u16s" is
// u16 with the signed view beside each value, as mbpoll's 4 and 3 show it.
#pragma once

#include <string>

namespace dravik::cli {

struct TypeOption {
  std::string names;         // this tool's type names: "u16", "s32", "f32,u16"
  int table = 0;             // 3 input, 4 holding, 0 when no form named one
  bool mbpoll_form = false;  // a form that reads 32-bit values low word first by default
  // 16-bit values shown with their signed view, "59769 (-5767)", as mbpoll
  // shows them: asked for by mbpoll's plain forms (4, 3) or by "u16s".
  bool signed_view = false;
};

// Translates the text of -t. Fails on a register table this protocol does
// not have (0 coils, 1 discrete inputs) and on forms it cannot read.
bool TranslateTypeOption(const std::string& text, TypeOption* out, std::string* error);

}  // namespace dravik::cli
