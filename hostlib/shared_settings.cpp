/*
 * Keeps one sealed node per distinct settings content, with a count of its holders. Acquiring
 * looks up by content and releasing by node pointer, so two maps change together under one mutex.
 * Each acquire needs one matching release.
 */
#include "hostlib/shared_settings.h"

#include <map>
#include <mutex>
#include <string>

namespace dravik::host {
namespace {

struct Entry {
  JsonNode* node = nullptr;
  std::size_t holders = 0;
};

struct Cache {
  std::mutex mutex;
  std::map<Settings, Entry> by_content;
  std::map<JsonNode*, Settings> by_node;
};

Cache& TheCache() {
  static auto* cache = new Cache;  // never destroyed: channels may outlive static destructors
  return *cache;
}

JsonNode* NewNode(const Settings& settings) {
  JsonObject* object = json_object_new();
  for (const auto& [key, value] : settings) {
    json_object_set_string_member(object, key.c_str(), value.c_str());
  }
  JsonNode* node = json_node_init_object(json_node_alloc(), object);
  json_object_unref(object);  // the node took its own reference
  json_node_seal(node);
  return node;
}

}  // namespace

JsonNode* AcquireSettings(const Settings& settings) {
  Cache& cache = TheCache();
  const std::lock_guard lock(cache.mutex);
  // Inserts an empty entry for new content; its null node tells the next line to build one.
  Entry& entry = cache.by_content[settings];
  if (entry.node == nullptr) {
    entry.node = NewNode(settings);
    cache.by_node[entry.node] = settings;
  }
  ++entry.holders;
  return entry.node;
}

void ReleaseSettings(JsonNode* node) {
  if (node == nullptr) {
    return;
  }
  Cache& cache = TheCache();
  const std::lock_guard lock(cache.mutex);
  const auto found = cache.by_node.find(node);
  // A node not in the cache is ignored.
  if (found == cache.by_node.end()) {
    return;
  }
  const auto entry = cache.by_content.find(found->second);
  // With two holders the first release leaves 1 and keeps the node; the second reaches 0 and drops
  // it.
  if (--entry->second.holders > 0) {
    return;
  }
  json_node_unref(node);
  cache.by_content.erase(entry);
  // The pointer must go as well, as a later node may be allocated at the same address.
  cache.by_node.erase(found);
}

std::size_t SharedSettingsCount() {
  Cache& cache = TheCache();
  const std::lock_guard lock(cache.mutex);
  return cache.by_content.size();
}

}  // namespace dravik::host
