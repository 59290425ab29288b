/*
 * Keeps the lookup tables through which the message flows find a vehicle by its ID or phone
 * number. Install copies each device once into a shared, read-only object, so the device tables
 * point to the same copies. A new configuration replaces whole tables instead of editing those in
 * use.
 */
#include "terminal/device_tables.h"

namespace terminal {

DeviceTables::DeviceTables()
    : uid_(std::make_shared<DeviceMap>()),
      mobile_(std::make_shared<DeviceMap>()),
      id_(std::make_shared<DeviceMap>()),
      terminal_(std::make_shared<TextMap>()) {}

std::shared_ptr<DeviceMap> GetUidDeviceMapping(const std::vector<DevicePtr>& devices) {
  auto table = std::make_shared<DeviceMap>();
  for (const auto& d : devices) table->Store(d->Id, d);
  return table;
}

std::shared_ptr<DeviceMap> GetMobileDeviceMapping(const std::vector<DevicePtr>& devices) {
  auto table = std::make_shared<DeviceMap>();
  for (const auto& d : devices) {
    const auto& mobile = d->DeviceConfig.Settings.MobileNumber;
    if (!mobile.empty()) table->Store(mobile, d);
  }
  return table;
}

std::shared_ptr<DeviceMap> GetIDDeviceMapping(const std::vector<DevicePtr>& devices) {
  return GetUidDeviceMapping(devices);
}

// The key is the mobile number, despite the name: HandleAuth looks terminals up here by phone. A
// device lacking either value gets no entry.
std::shared_ptr<TextMap> GetUidTerminalIDMapping(const std::vector<DevicePtr>& devices) {
  auto table = std::make_shared<TextMap>();
  for (const auto& d : devices) {
    const auto& s = d->DeviceConfig.Settings;
    if (!s.TerminalID.empty() && !s.MobileNumber.empty()) table->Store(s.MobileNumber, s.TerminalID);
  }
  return table;
}

void DeviceTables::Install(const std::vector<models::Device>& devices) {
  std::vector<DevicePtr> shared;
  shared.reserve(devices.size());
  for (const auto& d : devices) shared.push_back(std::make_shared<const models::Device>(d));
  // All four tables are complete before the first store, so a reader never loads one that is still
  // being filled.
  auto uid = GetUidDeviceMapping(shared);
  auto mobile = GetMobileDeviceMapping(shared);
  auto id = GetIDDeviceMapping(shared);
  auto terminal = GetUidTerminalIDMapping(shared);
  uid_.store(std::move(uid));
  mobile_.store(std::move(mobile));
  id_.store(std::move(id));
  terminal_.store(std::move(terminal));
}

}  // namespace terminal
