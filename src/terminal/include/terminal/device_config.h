#pragma once

#include <vector>

#include "common/result.h"
#include "terminal/models.h"

namespace terminal {

// Fills every zero field of `into` (empty text, zero number, false, null) from `from`;
// fields that `into` sets are kept.
void MergeSettings(models::Settings& into, const models::Settings& from);

// The device's tags with every table tag whose ID the device lacks added; a tag
// on both keeps the device's definition, and each ID appears once.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& device,
                                   const std::vector<models::Tag>& table);

// The configuration merge: every device of every table that lists devices, with
// its effective settings (device, then table, then instance), tags and commands,
// and its Project, Table, Settings.Model and Settings.ModelValue set.
common::Result<std::vector<models::Device>> Models2Devices(const models::ReceiveObject& object);

}  // namespace terminal
