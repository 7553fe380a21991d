/*
 * Builds three sealed JSON objects from a channel's configuration and shares them through one
 * process-wide table keyed by the content of all three settings groups. Callers hold a set by
 * shared_ptr, and the destructor gives back its references when the set goes.
 */
#include "hostlib/settings_objects.h"

#include <tuple>

#include "common/shared_by_content.h"

namespace dravik::host {
namespace {

// The caller owns the one reference returned. Sealing comes last, since a sealed object takes no
// more members.
JsonObject* NewObject(const Settings& settings) {
  JsonObject* object = json_object_new();
  for (const auto& [key, value] : settings) {
    json_object_set_string_member(object, key.c_str(), value.c_str());
  }
  json_object_seal(object);
  return object;
}

using Key = std::tuple<Settings, Settings, Settings>;

common::SharedByContent<Key, SettingsObjects>& TheTable() {
  // Never destroyed: channels may outlive statics.
  static auto* table = new common::SharedByContent<Key, SettingsObjects>;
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
  return TheTable().Get(
      Key{config.params, config.protocol_settings, config.port_settings}, [&config] {
        auto made = std::make_shared<SettingsObjects>();
        JsonObject* params = NewObject(config.params);
        made->params = json_node_init_object(json_node_alloc(), params);
        // Leaves the node as sole owner, so unreferencing the node in the destructor frees the
        // object too.
        json_object_unref(params);  // json_node_init_object took its own reference
        json_node_seal(made->params);
        made->protocol_settings = NewObject(config.protocol_settings);
        made->port_settings = NewObject(config.port_settings);
        return std::shared_ptr<const SettingsObjects>(std::move(made));
      });
}

std::size_t SettingsObjectsHeld() { return TheTable().held(); }

}  // namespace dravik::host
