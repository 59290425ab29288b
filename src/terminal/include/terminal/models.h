#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

// The driver's own records of the start configuration. They differ from the
// runtime's records of the same names (runtime::Tag, runtime::Command).
namespace terminal::models {

// The settings of an instance, a table or a device.
struct Settings {
  std::string Ip;
  std::int64_t Port = 0;
  std::string Model;  // the device's table; set by Start
  std::string ModelName;
  std::string AuthCode;
  bool RegisteredVehicle = false;
  std::string VehicleColor;
  std::string TerminalID;
  std::string MobileNumber;
  std::int64_t Timeout = 0;
  std::int64_t Interval = 0;
  nlohmann::json Value;       // null when absent
  nlohmann::json ModelValue;  // the table's own settings Value; set by Start
};

// A data point definition; only ID and Name matter to this driver.
struct Tag {
  std::string Name;
  std::string ID;
  std::int64_t Area = 0;
  std::int64_t WordLen = 0;
  std::int64_t DBNumber = 0;
  std::int64_t Start = 0;
  std::int64_t Amount = 0;
  std::string DataType;
  nlohmann::json Value;
  common::Bytes Buffer;
  std::string Err;
};

// One operation of a command.
struct Op {
  std::string DataType;
  std::string Param;
  nlohmann::json Value;
};

// The issuer of a command.
struct UserInfo {
  std::string Id;
  std::string Name;
  std::vector<std::string> Permissions;
};

// A command offered for a device, and the body of a platform command.
struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  models::UserInfo UserInfo;
  std::map<std::string, nlohmann::json> Params;
};

// A person who drives a vehicle.
struct Driver {
  std::string Id;
  std::string Name;
  std::string JobNum;
};

// Carried warning rule of a device.
struct WarningRule {
  bool RestrainWarning = false;
};

// Configuration of an instance, a table or a device.
struct DeviceConfig {
  std::string Type;
  std::string Driver;
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  models::Settings Settings;
};

struct Device;

// One table (device model) and its devices.
struct Model {
  std::string Id;
  std::string Name;
  std::string Project;
  models::DeviceConfig DeviceConfig;
  std::vector<Device> Devices;
};

// One vehicle; the record that the device tables hold.
struct Device {
  std::string Id;  // the licence plate
  std::vector<Device> Parent;
  models::DeviceConfig DeviceConfig;
  std::vector<Command> CmdQueue;
  models::Model Model;
  WarningRule Warning;
  std::vector<std::string> Department;
  std::vector<models::Driver> Drivers;
  std::string Project;  // set by Start to the table's Project
  std::string Table;    // set by Start to the table's Id
};

// The whole start configuration of one driver instance.
struct ReceiveObject {
  std::string ID;
  std::string Name;
  std::string DriverType;
  models::DeviceConfig Device;
  std::vector<Model> Tables;
};

// Decodes a start configuration: keys are matched without regard to letter
// case, unknown keys are ignored, null leaves the zero value, a value of the
// wrong kind fails the whole document.
common::Result<ReceiveObject> DecodeReceiveObject(std::string_view json);
// Decodes a command body with the same rules.
common::Result<Command> DecodeCommand(std::string_view json);

}  // namespace terminal::models
