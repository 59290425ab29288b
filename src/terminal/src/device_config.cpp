/*
 * Turns the nested object of tables and their devices into one flat device list, with specific
 * configuration winning over general. Models2Devices fills a copy of each table's settings from
 * the object's own, then fills each device's settings from that copy. MergeSettings writes only
 * into fields that are still unset, so the first layer to set a field keeps it. Tables without
 * devices add nothing.
 */
#include "terminal/device_config.h"

#include <map>
#include <string>

namespace terminal {
namespace {

void Fill(std::string& into, const std::string& from) {
  if (into.empty()) into = from;
}
void Fill(std::int64_t& into, std::int64_t from) {
  if (into == 0) into = from;
}
// False counts as unset, so a true in a more general layer replaces it; likewise 0 for numbers.
void Fill(bool& into, bool from) {
  if (!into) into = from;
}
void Fill(nlohmann::json& into, const nlohmann::json& from) {
  if (into.is_null()) into = from;
}

}  // namespace

void MergeSettings(models::Settings& into, const models::Settings& from) {
  Fill(into.Ip, from.Ip);
  Fill(into.Port, from.Port);
  Fill(into.Model, from.Model);
  Fill(into.ModelName, from.ModelName);
  Fill(into.AuthCode, from.AuthCode);
  Fill(into.RegisteredVehicle, from.RegisteredVehicle);
  Fill(into.VehicleColor, from.VehicleColor);
  Fill(into.TerminalID, from.TerminalID);
  Fill(into.MobileNumber, from.MobileNumber);
  Fill(into.Timeout, from.Timeout);
  Fill(into.Interval, from.Interval);
  Fill(into.Value, from.Value);
  Fill(into.ModelValue, from.ModelValue);
}

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& device,
                                   const std::vector<models::Tag>& table) {
  // Indexed by ID: a later definition of the same ID replaces an earlier one,
  // and the result keeps the order in which IDs first appeared.
  std::vector<models::Tag> out;
  std::map<std::string, std::size_t> index;
  for (const auto& tag : device) {
    auto [it, fresh] = index.emplace(tag.ID, out.size());
    if (fresh) {
      out.push_back(tag);
    } else {
      out[it->second] = tag;
    }
  }
  // Table tags only add IDs the device lacks: device [a=1] with table [a=2, b=3] gives [a=1, b=3].
  for (const auto& tag : table) {
    if (index.count(tag.ID) != 0) continue;
    index.emplace(tag.ID, out.size());
    out.push_back(tag);
  }
  return out;
}

common::Result<std::vector<models::Device>> Models2Devices(const models::ReceiveObject& object) {
  const models::Settings& instance = object.Device.Settings;
  std::vector<models::Device> devices;
  for (const auto& table : object.Tables) {
    if (table.Devices.empty()) continue;
    models::Settings tableSettings = table.DeviceConfig.Settings;
    MergeSettings(tableSettings, instance);
    for (const auto& source : table.Devices) {
      models::Device device = source;
      device.Project = table.Project;
      device.Table = table.Id;
      MergeSettings(device.DeviceConfig.Settings, tableSettings);
      device.DeviceConfig.Settings.Model = table.Id;
      // Read from the table itself, not from the merged tableSettings, so a Value that only the
      // object carries does not end up in ModelValue.
      device.DeviceConfig.Settings.ModelValue = table.DeviceConfig.Settings.Value;
      device.DeviceConfig.Tags = tagsMerge(device.DeviceConfig.Tags, table.DeviceConfig.Tags);
      // Commands are taken whole or not at all: a single command on the device hides the table's
      // entire list, unlike tags.
      if (device.DeviceConfig.Commands.empty()) device.DeviceConfig.Commands = table.DeviceConfig.Commands;
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

}  // namespace terminal
