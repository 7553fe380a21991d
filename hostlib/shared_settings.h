// The settings objects a channel hands to the module (its "params" node and
// the two objects of its ChannelRecord), one per distinct content for the
// whole process: the module only reads them, so a fleet of devices with
// the same settings keeps each object once instead of once per channel.
// Each object is sealed (json-glib's immutable state), so that no one can
// change what other channels see. Thread safe; an object lives while a
// channel holds it.
#pragma once

#include <json-glib/json-glib.h>

#include "hostlib/channel_config.h"

namespace dravik::host {

// A node holding an object with `settings` as string members, with one
// more holder. Give it back with ReleaseSettings.
JsonNode* AcquireSettings(const Settings& settings);
void ReleaseSettings(JsonNode* node);
// Distinct objects held now (the tests').
std::size_t SharedSettingsCount();

}  // namespace dravik::host
