// GetLibID and UnloadLib: the library's identity towards the host.
#include <glib.h>

#include <cstddef>

#include "dravik.h"
#include "host/transaction_counter.h"

namespace {

constexpr std::uint32_t kRecordSize = 106;
constexpr std::uint16_t kLibraryNumber = 114;
constexpr std::uint32_t kDateStamp = 4122012;  // 4.12.2012, day month year
constexpr std::uint8_t kFlagBit = 0x02;
constexpr std::uint8_t kTypeNibble = 2;

}  // namespace

extern "C" LibId* GetLibID(void) {
  auto* id = static_cast<LibId*>(g_malloc0(sizeof(LibId)));
  id->record_size = kRecordSize;
  id->word18 = 3;
  id->word16 = 1;
  id->date_stamp = kDateStamp;
  id->library_number = kLibraryNumber;
  id->flags |= kFlagBit;
  id->type = static_cast<std::uint8_t>((id->type & 0x0F) | (kTypeNibble << 4));
  g_strlcpy(id->name, "Dravik Logical Protocol", sizeof(id->name));
  g_strlcpy(id->short_name, "Dravik", sizeof(id->short_name));
  dravik::ResetTransactionCounter();
  return id;
}

extern "C" void UnloadLib(void) {}
