#include "hostlib/settings_objects.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace dravik::host {
namespace {

JsonObject* NewObject(const Settings& settings) {
  JsonObject* object = json_object_new();
  for (const auto& [key, value] : settings) {
    json_object_set_string_member(object, key.c_str(), value.c_str());
  }
  json_object_seal(object);
  return object;
}

using Key = std::tuple<Settings, Settings, Settings>;

struct Table {
  std::mutex mutex;
  std::map<Key, std::weak_ptr<const SettingsObjects>> sets;
  std::size_t sweep_at = 64;
};

Table& TheTable() {
  static auto* table = new Table;  // never destroyed: channels may outlive statics
  return *table;
}

}  // namespace

SettingsObjects::~SettingsObjects() {
  if (params != nullptr) {
    json_node_unref(params);
  }
  if (protocol_settings != nullptr) {
    json_object_unref(protocol_settings);
  }
  if (port_settings != nullptr) {
    json_object_unref(port_settings);
  }
}

std::shared_ptr<const SettingsObjects> SharedSettingsObjects(const ChannelConfig& config) {
  Table& table = TheTable();
  Key key{config.params, config.protocol_settings, config.port_settings};
  const std::lock_guard lock(table.mutex);
  const auto found = table.sets.find(key);
  if (found != table.sets.end()) {
    if (auto held = found->second.lock()) {
      return held;
    }
  }
  auto made = std::make_shared<SettingsObjects>();
  JsonObject* params = NewObject(config.params);
  made->params = json_node_init_object(json_node_alloc(), params);
  json_object_unref(params);  // json_node_init_object took its own reference
  json_node_seal(made->params);
  made->protocol_settings = NewObject(config.protocol_settings);
  made->port_settings = NewObject(config.port_settings);
  table.sets.insert_or_assign(std::move(key), made);
  if (table.sets.size() >= table.sweep_at) {
    std::erase_if(table.sets, [](const auto& entry) { return entry.second.expired(); });
    table.sweep_at = std::max<std::size_t>(64, 2 * table.sets.size());
  }
  return made;
}

std::size_t SettingsObjectsHeld() {
  Table& table = TheTable();
  const std::lock_guard lock(table.mutex);
  return table.sets.size();
}

}  // namespace dravik::host
