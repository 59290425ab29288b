// What the group of driver instances asks of this driver: which vehicles are
// served here, closing a connection whose terminal went on to another
// instance, running a command forwarded by another instance, and the offline
// point of a vehicle whose instance went away.

#include <fmt/format.h>

#include "flow.h"
#include "logging/logger.h"
#include "terminal/jt808_driver.h"

namespace terminal {

// Holds the driver by reference, so the driver must outlive it. The group receives only a raw
// pointer from JoinGroup(), while the driver's groupLocal_ keeps the object alive.
class JT808Driver::GroupLocal final : public cluster::Local {
 public:
  explicit GroupLocal(JT808Driver& driver) : d_(driver) {}

  std::optional<std::string> SessionOf(const std::string& vehicle) override {
    auto session = SessionOfVehicle(vehicle);
    if (!session) return std::nullopt;
    return session->ID;
  }

  // Pairs of device id and session id, built from a snapshot of the sessions. A phone number
  // without a known device is left out, as there is no vehicle id to report for it.
  std::vector<std::pair<std::string, std::string>> Held() override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : d_.sessions_->Snapshot()) {
      if (!Serving(s)) continue;
      auto device = d_.tables_->MobileDeviceMapping()->Load(s.MobileNumber);
      if (!device || !*device) continue;
      // The session the phone number leads to, not an older one of the same terminal.
      auto current = d_.sessions_->GetByMobileNumber(s.MobileNumber);
      if (!current || current->ID != s.ID) continue;
      out.emplace_back((*device)->Id, s.ID);
    }
    return out;
  }

  void TakenOver(const std::string& vehicle, const std::string& byInstance) override {
    auto session = SessionOfVehicle(vehicle);
    if (!session) return;
    // Conn is a weak pointer and the connection may have gone since SessionOfVehicle() looked at
    // it, so it is locked and tested again.
    auto conn = session->Conn.lock();
    if (!conn) return;
    logging::DefaultRef().Infof("终端{}(车辆{})已连接到集群实例{},关闭本实例上的连接(sessionID为{})",
                                session->MobileNumber, vehicle, byInstance, session->ID);
    // Close() only dispatches the closing to the connection's strand, so the mark comes first:
    // Serving() then turns the session down even while the socket is still open.
    conn->MarkMoved();
    conn->Close();
  }

  // Runs the command on this instance only and never forwards it again. The caller's deadline is
  // passed on unchanged rather than started afresh, so time already spent on the way here counts
  // against it.
  common::Result<nlohmann::json> RunCommand(const cluster::CommandRequest& request,
                                            std::chrono::steady_clock::time_point deadline) override {
    auto cmd = models::DecodeCommand(request.Body);
    if (!cmd) return common::Fail(cmd.error());
    cmd->Ops.clear();
    for (const auto& [name, value] : cmd->Params) cmd->Ops.push_back(models::Op{"", name, value});
    auto found = d_.tables_->IDDeviceMapping()->Load(request.Device);
    if (!found || !*found) return common::Fail("未找到相关设备");
    // A copy, so that the command is set on this request's device and not on the one shared
    // through the tables.
    models::Device device = **found;
    device.DeviceConfig.Commands = {*cmd};
    return d_.SendCommandUntil(device, cmd->UserInfo, deadline);
  }

  void MarkOffline(const std::string& vehicle) override { PublishOnline(vehicle, false); }
  void MarkOnline(const std::string& vehicle) override { PublishOnline(vehicle, true); }

 private:
  void PublishOnline(const std::string& vehicle, bool online) {
    auto found = d_.tables_->IDDeviceMapping()->Load(vehicle);
    runtime::App* app = d_.dg_.load();
    // An unknown vehicle, or a driver that has no app yet, is skipped silently. A failed write is
    // logged and reported to the app, but the caller is not told.
    if (!found || !*found || app == nullptr) return;
    const models::Device& device = **found;
    std::vector<runtime::Field> fields;
    fields.push_back(MakeField("online", online));
    const auto ctx = common::Context::Background().WithTimeout(d_.options_.CommandTimeout);
    auto st = app->WritePoints(ctx, MakePoint(device.DeviceConfig.Settings.Model, device.Id, std::move(fields)));
    if (!st) {
      logging::DefaultRef().ErrorContext(logging::NewErrorContext(common::Context(), st.error()),
                                         "存设备在线状态: 表={},设备={}. 存在线状态失败", device.Table,
                                         device.DeviceConfig.Settings.MobileNumber);
      app->LogError(device.Table, device.DeviceConfig.Settings.MobileNumber,
                    std::string("存在线状态:") + st.error().text());
    }
  }

  // A session can outlast its connection, so authentication alone is not enough: the connection
  // must still exist, be open and not be marked as moved.
  static bool Serving(const Session& s) {
    if (!s.IsAuthenticated) return false;
    auto conn = s.Conn.lock();
    return conn && conn->open() && !conn->moved();
  }

  // Goes from vehicle id to device, to phone number, to session. A device without a phone number
  // has no session to look up.
  std::optional<Session> SessionOfVehicle(const std::string& vehicle) {
    auto found = d_.tables_->IDDeviceMapping()->Load(vehicle);
    if (!found || !*found) return std::nullopt;
    const std::string& phone = (*found)->DeviceConfig.Settings.MobileNumber;
    if (phone.empty()) return std::nullopt;
    auto session = d_.sessions_->GetByMobileNumber(phone);
    if (!session || !Serving(*session)) return std::nullopt;
    return std::move(*session);
  }

  JT808Driver& d_;
};

void JT808Driver::SetGroup(std::shared_ptr<cluster::Membership> group) {
  std::lock_guard lock(startMu_);
  // Once the first Start has run JoinGroup(), the group is fixed and this call changes nothing.
  if (groupJoined_) return;
  group_ = std::move(group);
}

void JT808Driver::JoinGroup() {
  // Called with startMu_ held, at every Start: the first one fixes the group.
  if (groupJoined_) return;
  // Set before a group is known to exist: a driver whose first Start finds none stays without one,
  // because SetGroup() and later Starts return early.
  groupJoined_ = true;
  if (!group_) group_ = cluster::ProcessMembership();
  if (!group_) return;
  groupLocal_ = std::make_shared<GroupLocal>(*this);
  group_->Attach(groupLocal_.get());
}

}  // namespace terminal
