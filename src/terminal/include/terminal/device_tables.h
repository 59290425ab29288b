#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "terminal/concurrent_map.h"
#include "terminal/models.h"

namespace terminal {

// A device record as the tables hold it: immutable, shared by reference. A
// change stores a changed copy; a record taken earlier does not see it.
using DevicePtr = std::shared_ptr<const models::Device>;
using DeviceMap = ConcurrentMap<DevicePtr>;
using TextMap = ConcurrentMap<std::string>;

// The driver's four lookup tables over the configured devices. Each is
// replaced whole by every successful configuration push; registration and
// logout store and delete single entries of the current tables.
class DeviceTables final {
 public:
  DeviceTables();

  // Device Id -> device.
  std::shared_ptr<DeviceMap> UidDeviceMapping() const { return uid_.load(); }
  // Settings.MobileNumber -> device.
  std::shared_ptr<DeviceMap> MobileDeviceMapping() const { return mobile_.load(); }
  // Device Id -> device (the command path's table).
  std::shared_ptr<DeviceMap> IDDeviceMapping() const { return id_.load(); }
  // Settings.MobileNumber -> Settings.TerminalID.
  std::shared_ptr<TextMap> UidTerminalIDMapping() const { return terminal_.load(); }

  // Builds the four tables from `devices` (a later device wins a shared key) and
  // installs them one after another.
  void Install(const std::vector<models::Device>& devices);

 private:
  std::atomic<std::shared_ptr<DeviceMap>> uid_;
  std::atomic<std::shared_ptr<DeviceMap>> mobile_;
  std::atomic<std::shared_ptr<DeviceMap>> id_;
  std::atomic<std::shared_ptr<TextMap>> terminal_;
};

// The tables built from one device list, before they are installed.
std::shared_ptr<DeviceMap> GetUidDeviceMapping(const std::vector<DevicePtr>& devices);
std::shared_ptr<DeviceMap> GetMobileDeviceMapping(const std::vector<DevicePtr>& devices);
std::shared_ptr<DeviceMap> GetIDDeviceMapping(const std::vector<DevicePtr>& devices);
std::shared_ptr<TextMap> GetUidTerminalIDMapping(const std::vector<DevicePtr>& devices);

}  // namespace terminal
