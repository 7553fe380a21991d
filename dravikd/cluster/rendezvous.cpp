#include "dravikd/cluster/rendezvous.h"

#include <algorithm>

namespace dravik::daemon::cluster {
namespace {

// FNV-1a over the bytes, then the splitmix64 finalizer: FNV alone leaves
// the high bits of short names too alike for weights that are compared.
std::uint64_t Mix(std::uint64_t hash) {
  hash ^= hash >> 30;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 27;
  hash *= 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  return hash;
}

std::uint64_t Fnv(std::uint64_t hash, std::string_view text) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::uint64_t RendezvousWeight(std::string_view member, std::string_view line) {
  std::uint64_t hash = Fnv(14695981039346656037ULL, member);
  hash = Fnv(hash ^ 0xFFU, "\n");  // a separator no name holds: ("ab","c") is not ("a","bc")
  return Mix(Fnv(hash, line));
}

std::optional<std::string> LineOwner(std::string_view line,
                                     const std::optional<std::string>& pinned,
                                     const std::vector<std::string>& members) {
  if (pinned) {
    if (std::find(members.begin(), members.end(), *pinned) == members.end()) {
      return std::nullopt;
    }
    return *pinned;
  }
  const std::string* best = nullptr;
  std::uint64_t best_weight = 0;
  for (const std::string& member : members) {
    const std::uint64_t weight = RendezvousWeight(member, line);
    // Ties (never seen in practice) go to the smaller name, so that every
    // instance still agrees.
    if (best == nullptr || weight > best_weight || (weight == best_weight && member < *best)) {
      best = &member;
      best_weight = weight;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return *best;
}

}  // namespace dravik::daemon::cluster
