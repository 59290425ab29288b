/*
 * Checks how nested configuration JSON becomes a flat list of devices and the tables that look
 * them up. DecodeReceiveObject parses the text or returns an error, Models2Devices passes instance
 * and table values down to the devices, and DeviceTables::Install indexes the result. Several
 * tests run these steps in that order on kFleet, whose gaps show which level a value came from.
 * Decoding errors and the separate command body are tested on small inputs of their own.
 */
#include "terminal/device_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/device_tables.h"
#include "terminal/models.h"

namespace terminal {
namespace {

// A fleet with instance, table and device settings at every level.
constexpr const char* kFleet = R"({
  "ID": "inst1", "NAME": "jt808 instance", "driverType": "jt808", "unknown": {"x": 1},
  "device": {"settings": {"authCode": "instcode", "interval": 30, "ip": "10.0.0.1"}},
  "tables": [
    {"id": "empty", "project": "p0", "devices": [],
     "device": {"settings": {"authCode": "never-used"}}},
    {"Id": "t1", "Project": "p1",
     "Device": {"Settings": {"authCode": "tablecode", "value": {"k": 1}, "timeout": 9},
                "Tags": [{"id": "a", "name": "table a"}, {"id": "b", "name": "table b"}],
                "Commands": [{"id": "c1", "name": "设置圆形区域"}]},
     "devices": [
       {"id": "粤A00001", "device": {"settings": {"mobileNumber": "13800000001", "terminalid": "T1",
                                                 "authCode": "own", "registeredVehicle": true},
                                    "tags": [{"id": "a", "name": "device a"}, {"id": "z", "name": "device z"}],
                                    "commands": [{"id": "c9", "name": "删除圆形区域"}]}},
       {"id": "粤A00002", "device": {"settings": {"MOBILENUMBER": "13800000002"}, "commands": []}},
       {"id": "粤A00003", "device": {"settings": {"terminalid": "T3"}}},
       {"id": "粤A00004", "device": {"settings": {"mobileNumber": "13800000002", "terminalid": "T4",
                                                 "port": null}}}
     ]}
  ]
})";

// The result points into the vector, so it is valid only while the vector lives unchanged. It is
// nullptr when no device has the id.
const models::Device* Find(const std::vector<models::Device>& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.Id == id) return &d;
  }
  return nullptr;
}

// The nearest level that gives a value wins: device, then table, then instance. So instcode never
// shows as authCode, timeout 9 comes from the table, and interval 30 and the ip come from the
// instance. Model and ModelValue are the table's id and its settings value. The table spells its
// keys Id, Project and Settings, so key case must not matter.
TEST(DeviceConfig, MergesInstanceTableAndDeviceSettings) {
  auto object = models::DecodeReceiveObject(kFleet);
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->ID, "inst1");
  EXPECT_EQ(object->Name, "jt808 instance");
  auto devices = Models2Devices(*object);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 4u);  // the table without devices adds none

  struct Row {
    const char* id;
    const char* authCode;
    std::int64_t timeout;
    std::int64_t interval;
    const char* ip;
  } rows[] = {
      {"粤A00001", "own", 9, 30, "10.0.0.1"},        // own code kept
      {"粤A00002", "tablecode", 9, 30, "10.0.0.1"},  // from the table
      {"粤A00003", "tablecode", 9, 30, "10.0.0.1"},
      {"粤A00004", "tablecode", 9, 30, "10.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto* d = Find(*devices, row.id);
    ASSERT_NE(d, nullptr);
    const auto& s = d->DeviceConfig.Settings;
    EXPECT_EQ(s.AuthCode, row.authCode);
    EXPECT_EQ(s.Timeout, row.timeout);
    EXPECT_EQ(s.Interval, row.interval);
    EXPECT_EQ(s.Ip, row.ip);
    EXPECT_EQ(s.Model, "t1");
    EXPECT_EQ(s.ModelValue, nlohmann::json({{"k", 1}}));
    EXPECT_EQ(d->Project, "p1");
    EXPECT_EQ(d->Table, "t1");
  }
}

// The table has no device object and the device no settings, so the instance's authCode has to
// cross both gaps. ModelValue stays null because no level gives a value.
TEST(DeviceConfig, InstanceSettingsFillTablesWithoutTheirOwn) {
  auto object = models::DecodeReceiveObject(
      R"({"device": {"settings": {"authCode": "inst"}}, "tables": [{"id": "t", "devices": [{"id": "v"}]}]})");
  ASSERT_TRUE(object);
  auto devices = Models2Devices(*object);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceConfig.Settings.AuthCode, "inst");
  EXPECT_TRUE((*devices)[0].DeviceConfig.Settings.ModelValue.is_null());
}

// Tags merge by id and the device wins a clash: a takes the device's name, b comes from the table.
// Commands are taken whole from one level: a single own command hides the table's list, and an
// empty list falls back to it.
TEST(DeviceConfig, TagsAndCommandsMerge) {
  auto object = models::DecodeReceiveObject(kFleet);
  ASSERT_TRUE(object);
  auto devices = Models2Devices(*object);
  ASSERT_TRUE(devices);
  const auto* first = Find(*devices, "粤A00001");
  ASSERT_NE(first, nullptr);
  std::map<std::string, std::string> tags;
  for (const auto& t : first->DeviceConfig.Tags) {
    // The map alone would hide a repeated id, so the result of emplace is checked. Tag order is
    // not tested.
    EXPECT_TRUE(tags.emplace(t.ID, t.Name).second) << "duplicate id " << t.ID;
  }
  EXPECT_EQ(tags,
            (std::map<std::string, std::string>{{"a", "device a"}, {"b", "table b"}, {"z", "device z"}}));
  ASSERT_EQ(first->DeviceConfig.Commands.size(), 1u);  // own command: none from the table
  EXPECT_EQ(first->DeviceConfig.Commands[0].Id, "c9");

  const auto* second = Find(*devices, "粤A00002");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->DeviceConfig.Commands.size(), 1u);  // empty list: the table's commands
  EXPECT_EQ(second->DeviceConfig.Commands[0].Name, "设置圆形区域");
}

// UidTerminalIDMapping is keyed by mobile number, not by plate, so the third device, with a
// terminal id but no mobile, enters neither mobile table. The second and fourth share a number,
// which leaves two mobile entries for four devices; the second is still found by its plate.
TEST(DeviceConfig, TablesIndexDevicesByTheirKeys) {
  auto object = models::DecodeReceiveObject(kFleet);
  ASSERT_TRUE(object);
  auto devices = Models2Devices(*object);
  ASSERT_TRUE(devices);
  DeviceTables tables;
  tables.Install(*devices);

  struct Row {
    const char* name;
    const char* plate;
    const char* mobile;  // expected key in the mobile table, or nullptr
    const char* mobileFinds;
    const char* terminal;  // expected terminal id under the mobile key, or nullptr
  } rows[] = {
      {"mobile and terminal id", "粤A00001", "13800000001", "粤A00001", "T1"},
      {"mobile shared: the later device wins", "粤A00002", "13800000002", "粤A00004", "T4"},
      {"terminal id without mobile", "粤A00003", nullptr, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto byUid = tables.UidDeviceMapping()->Load(row.plate);
    ASSERT_TRUE(byUid.has_value());
    EXPECT_EQ((*byUid)->Id, row.plate);
    EXPECT_TRUE(tables.IDDeviceMapping()->Load(row.plate).has_value());
    // Null marks a device without a mobile and must not reach the string lookups below. The sizes
    // checked after the loop show that it added no entry.
    if (row.mobile != nullptr) {
      auto byMobile = tables.MobileDeviceMapping()->Load(row.mobile);
      ASSERT_TRUE(byMobile.has_value());
      EXPECT_EQ((*byMobile)->Id, row.mobileFinds);
      EXPECT_EQ(tables.UidTerminalIDMapping()->Load(row.mobile).value_or(""), row.terminal);
    }
  }
  EXPECT_EQ(tables.MobileDeviceMapping()->Size(), 2u);
  EXPECT_EQ(tables.UidTerminalIDMapping()->Size(), 2u);
  EXPECT_EQ(tables.UidDeviceMapping()->Size(), 4u);

  // A second install replaces every table whole.
  tables.Install({});
  EXPECT_EQ(tables.UidDeviceMapping()->Size(), 0u);
  EXPECT_FALSE(tables.MobileDeviceMapping()->Load("13800000001").has_value());
}

// A value of the wrong kind refuses the whole object instead of being converted: the text "80" is
// no port and the number 1 no flag. Null is accepted and leaves the field at its default. For a
// buffer the rows check only whether the base64 decodes, not the bytes, which are 1 and 2 for
// AQI=.
TEST(DeviceConfig, DecodingRefusesValuesOfTheWrongKind) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
  } rows[] = {
      {"not json", "{", false},
      {"port as text", R"({"device": {"settings": {"port": "80"}}})", false},
      {"fractional port", R"({"device": {"settings": {"port": 1.5}}})", false},
      {"flag as number", R"({"tables": [{"devices": [{"device": {"settings": {"registeredVehicle": 1}}}]}]})",
       false},
      {"tables as object", R"({"tables": {}})", false},
      {"nulls leave zero values", R"({"id": null, "tables": null, "device": {"settings": {"value": null}}})",
       true},
      {"any value kept", R"({"device": {"settings": {"value": [1, "a"]}}})", true},
      {"bytes as base64", R"({"device": {"tags": [{"buffer": "AQI="}]}})", true},
      {"bytes not base64", R"({"device": {"tags": [{"buffer": "**"}]}})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto object = models::DecodeReceiveObject(row.json);
    // The error may be read only when there is no object, so a row that wrongly succeeds prints no
    // text.
    EXPECT_EQ(static_cast<bool>(object), row.ok) << (object ? "" : object.error().text());
  }
}

// Some fields are named differently from their keys: username fills UserInfo.Name and
// cmdPermissions fills Permissions. As with the fleet, ID and Name match whatever their case.
TEST(DeviceConfig, CommandBodyDecodes) {
  auto cmd = models::DecodeCommand(
      R"({"ID": "c1", "Name": "设置圆形区域", "ops": [{"param": "p", "Value": 2}],
          "userInfo": {"id": "u", "username": "me", "cmdPermissions": ["a"]}, "params": {"a": 1}})");
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_EQ(cmd->Id, "c1");
  EXPECT_EQ(cmd->Name, "设置圆形区域");
  ASSERT_EQ(cmd->Ops.size(), 1u);
  EXPECT_EQ(cmd->Ops[0].Value, 2);
  EXPECT_EQ(cmd->UserInfo.Name, "me");
  EXPECT_EQ(cmd->UserInfo.Permissions, std::vector<std::string>{"a"});
  EXPECT_EQ(cmd->Params.at("a"), 1);
}

}  // namespace
}  // namespace terminal
