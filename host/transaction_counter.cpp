#include "host/transaction_counter.h"

#include <atomic>

namespace dravik {
namespace {

// Unsigned 16-bit arithmetic on the atomic wraps exactly as the wire field.
std::atomic<std::uint16_t> g_transaction_counter{0};  // NOLINT: the one global by design

}  // namespace

std::uint16_t DrawTransactionId() {
  return g_transaction_counter.fetch_add(1, std::memory_order_relaxed);
}

void ResetTransactionCounter() { g_transaction_counter.store(0, std::memory_order_relaxed); }

std::uint16_t PeekTransactionId() { return g_transaction_counter.load(std::memory_order_relaxed); }

}  // namespace dravik
