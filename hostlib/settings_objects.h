// The JSON settings objects a channel hands the module ("params" for the
// commands, the protocol and port settings for the transit), built once per
// distinct configuration and shared by every channel that has it.
//
// The module only reads these objects, and takes the params object afresh
// for every member it looks up without keeping it, so channels with the
// same settings may hold the same objects: a fleet of ten thousand devices
// of a few configurations holds a few sets, not thirty thousand objects,
// and the module's lookups find them in the cache. The objects are sealed
// (immutable) once built. Thread-safe: channels are made on many threads.
#pragma once

#include <json-glib/json-glib.h>

#include <cstddef>
#include <memory>

#include "hostlib/channel_config.h"

namespace dravik::host {

struct SettingsObjects {
  JsonNode* params = nullptr;  // holds an object
  JsonObject* protocol_settings = nullptr;
  JsonObject* port_settings = nullptr;

  SettingsObjects() = default;
  ~SettingsObjects();
  SettingsObjects(const SettingsObjects&) = delete;
  SettingsObjects& operator=(const SettingsObjects&) = delete;
};

// The objects of `config`'s params, protocol_settings and port_settings:
// the set already held by another channel of the same three, or a new one.
// Sets no channel holds any more are forgotten once the table has doubled
// since it was last swept: it holds at most twice the sets in use, plus 64.
std::shared_ptr<const SettingsObjects> SharedSettingsObjects(const ChannelConfig& config);

// How many sets the table holds now, those no channel holds included.
std::size_t SettingsObjectsHeld();

}  // namespace dravik::host
