#include "sim/function_codes.h"
#include "sim/handlers.h"

namespace dravik::sim {

bool Dispatch(const Request& request, Device& device, Answer& answer, double now) {
  switch (request.function) {
    case kReadHolding:
    case kReadInput:
      return HandleReadRegisters(request, device, answer);
    case kWriteSingle:
    case kWriteMultiple:
      return HandleWriteRegisters(request, device, answer);
    case kReadFileRecord:
      return HandleReadFileRecord(request, device, answer);
    case kWriteFileRecord:
      return HandleWriteFileRecord(request, device, answer);
    case kFunction100:
      return HandleFunction100(request, device, answer);
    case kTransitPoll:
    case kTransitWriteSetup:
    case kTransitWrite:
      return HandleTransit(request, device, answer, now);
    default:
      answer.SetException(kIllegalFunction, "function not supported");
      return false;
  }
}

}  // namespace dravik::sim
