// Alarm attachments: the file-data packets that arrive outside the framing,
// the messages announcing files (0x1210, 0x1211) and the upload-finished
// message (0x1212), answered with the ranges still missing (0x9212).

#include <fmt/format.h>

#include <chrono>

#include "flow.h"
#include "jt808/attachment.h"
#include "jt808/downlink.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "metrics/metrics.h"
#include "terminal/platform_calls.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

const ReplyTexts kInfoReplyTexts{
    "为终端{}生成报警附件信息的平台通用应答失败:{}",
    "为终端{}生成报警附件信息应答消息头失败:{}",
    "向终端{}发送报警附件信息的平台通用应答失败:{}",
    "向终端{}发送报警附件信息的平台通用应答成功",
};

// The sent text has a second placeholder for the file name, which HandleWarnFileUploadFinish
// supplies through Outcome::detail.
const ReplyTexts kFinishReplyTexts{
    "为终端{}生成文件上传完成应答失败:{}",
    "为终端{}生成文件上传完成应答消息头失败:{}",
    "向终端{}发送文件上传完成应答失败:{}",
    "向终端{}发送文件上传完成应答成功,文件:{}",
};

}  // namespace

// Passes one piece of file data to the attachment store and logs what became of it. Nothing is
// sent back from here; the terminal learns of gaps only from the answer to its upload-finished
// message.
void MessageHandler::HandleAttachmentData(ConnState& st, jt808::AttachmentData& d) {
  // Files are kept per terminal; data before authentication is collected
  // under the connection and never written.
  std::string owner;
  if (auto s = deps_.sessions->GetBySessionID(st.sessionID); s && s->IsAuthenticated) owner = s->MobileNumber;
  const std::string& name = d.FileName;
  // A continuation can also carry offset 0, so both conditions are needed to recognise the packet
  // that opens a file. The flag only chooses between log lines.
  const bool first = !d.Continuation && d.DataOffset == 0;
  if (first && d.Remaining > 0) {
    st.log.Debugf("(DataOffset=0 半包参数设定)当前报警附件{}需要剩余的字节数:{},dataLength:{},dataBody:{}",
                  name, d.Remaining, d.DataLength, d.Data.size());
  }
  std::size_t length = 0;
  auto result = deps_.attachments->Add(owner, st.connectUid, d, Clock::now(), length);
  // Only kStored gets past this switch, so the lines below may report length as the bytes now
  // cached.
  switch (result) {
    case PieceResult::kNoFile:
      if (d.Continuation) {
        st.log.Errorf("（半包）缓存中获取报警附件{}字节数组失败", name);
      } else {
        st.log.Errorf("缓存中获取报警附件{}字节数组失败", name);
      }
      return;
    case PieceResult::kOverLimit:
      st.log.Errorf("报警附件{}超过大小上限(单个文件{}字节,每个连接{}字节),已丢弃", name,
                    deps_.attachments->Limits().MaxFileSize, deps_.attachments->Limits().MaxPendingBytes);
      return;
    case PieceResult::kIgnored:
      return;
    case PieceResult::kStored:
      break;
  }
  if (!d.Continuation) {
    if (!first && d.Remaining > 0) {
      st.log.Debugf("(半包参数设定)当前报警附件{}需要剩余的字节数:{},dataLength:{},dataBody:{}", name,
                    d.Remaining, d.DataLength, d.Data.size());
    }
    if (!first) st.log.Debugf("当前缓存报警附件{}字节数:{}", name, length);
    return;
  }
  if (d.Remaining > 0) {
    st.log.Debugf("（半包）当前缓存报警附件{}已经耗尽本次上传的raw字节数组", name);
  } else {
    st.log.Debugf("（半包）当前缓存报警附件{}字节数组已经拼接完成", name);
  }
  st.log.Debugf("（半包）当前缓存报警附件{}字节数:{}", name, length);
  if (d.ReadContinues) {
    st.log.Debugf("（hasWarnFileNeed）接收的字节数组还有剩余，进行十六进制编码");
  } else {
    st.log.Debugf("（半包）接收的字节数组已经被合并完成到报警附件字节缓存中");
  }
}

asio::awaitable<Outcome> MessageHandler::HandleWarnFileInfo(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = session->MobileNumber;
  // Regional variants with longer terminal IDs do not fit this layout: logged,
  // and still answered, so that the terminal goes on to upload.
  auto info = jt808::DecodeAlarmAttachmentInfo(frame.msg.MessageBody);
  if (!info) {
    st.log.Errorf("为终端{}解析报警附件信息失败:{}", phone, info.error().text());
  } else {
    for (const auto& f : info->Files) {
      // The 0 stands where HandleWarnFileAnnounce passes the file type. NUL padding is removed
      // because the file-data packets carry the name without it, and the names have to match.
      deps_.attachments->Announce(phone, st.connectUid, WithoutNul(f.FileName), f.Size, 0, Clock::now());
    }
    st.log.Debugf("终端{}报警附件信息:报警编号{},附件{}个", phone, info->AlarmNumber, info->Files.size());
  }
  auto reply = GeneralReply(st, frame.msg, nullptr, kInfoReplyTexts, phone);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kInfoReplyTexts, phone);
}

// Same steps as HandleWarnFileInfo for a single file, this time with its type. A body that does
// not decode is logged and still acknowledged.
asio::awaitable<Outcome> MessageHandler::HandleWarnFileAnnounce(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = session->MobileNumber;
  auto file = jt808::DecodeAttachmentFileInfo(frame.msg.MessageBody);
  if (!file) {
    st.log.Errorf("为终端{}解析报警附件文件信息失败:{}", phone, file.error().text());
  } else {
    deps_.attachments->Announce(phone, st.connectUid, WithoutNul(file->FileName), file->Size, file->FileType,
                                Clock::now());
  }
  auto reply = GeneralReply(st, frame.msg, nullptr, kInfoReplyTexts, phone);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kInfoReplyTexts, phone);
}

// Closes one file: asks the store which ranges are missing, builds the reply from them, publishes
// a point if the file is finished, and only then hands the reply over. Unlike the two announcing
// messages, a body that does not decode gets no answer, since there is no file name to answer
// about.
asio::awaitable<Outcome> MessageHandler::HandleWarnFileUploadFinish(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = session->MobileNumber;
  auto file = jt808::DecodeAttachmentFileInfo(frame.msg.MessageBody);
  if (!file) {
    st.log.Errorf("为终端{}解析文件上传完成消息失败:{}", phone, file.error().text());
    co_return Outcome::Failed();
  }
  std::optional<FinishedFile> finished;
  // Terminals pad names with NUL bytes and the file-data packets lose them,
  // so the messages' names lose them too.
  jt808::AttachmentFileInfo stored = *file;
  stored.FileName = WithoutNul(stored.FileName);
  // Looks the file up under the stripped name and returns the ranges still missing. It may also
  // fill finished, which stays empty while there is nothing to publish.
  auto missing = deps_.attachments->Finish(phone, stored, Clock::now(), finished);
  // The terminal gets its file name back exactly as it sent it, padding included; only the lookup
  // uses the stripped form. The result is 0 when nothing is missing and 1 when ranges follow.
  jt808::FileUploadResult verdict{file->FileName, file->FileType,
                                  missing.empty() ? std::uint8_t{0} : std::uint8_t{1}, missing};
  // As many ranges as one frame holds; the terminal asks again after sending them.
  const std::size_t fits =
      (jt808::kMaxBodyLength - 4 - std::min<std::size_t>(file->FileName.size(), 255)) / 8;
  // Each range takes 8 bytes, after 4 fixed bytes and the name: a 20-byte name leaves
  // (kMaxBodyLength - 24) / 8 ranges. Only the verdict's own copy is cut, so the log line below
  // still counts every missing range.
  if (verdict.Missing.size() > fits) verdict.Missing.resize(fits);
  auto body = jt808::EncodeFileUploadResult(verdict);
  if (!body) {
    st.log.Errorf(fmt::runtime(kFinishReplyTexts.body), phone, body.error().text());
    co_return Outcome::Failed();
  }
  // The body is encoded before this call, so a body that fails to encode never asks for a serial
  // number. The lambda builds the frame once HeadFrame provides one.
  auto reply = deps_.sessions->HeadFrame(st.sessionID, nullptr, [&](std::uint16_t serial) {
    return jt808::EncodeFrame(jt808::ReplyHead(frame.msg, jt808::WARNFILEUPLOADFINISHRESP, serial), *body);
  });
  if (!reply) {
    st.log.Errorf(fmt::runtime(kFinishReplyTexts.header), phone, reply.error().text());
    co_return Outcome::Failed();
  }
  if (!missing.empty()) {
    st.log.Infof("终端{}的报警附件{}缺少{}段数据,要求补传", phone, stored.FileName, missing.size());
  }
  if (finished) {
    if (auto point = FinishedFilePoint(st.log, *finished)) {
      // The result of publishing is ignored on purpose of order here: the terminal is answered
      // even if the point fails, whereas HandleBatchLocation withholds its acknowledgement.
      co_await Publish(st, std::move(*point), PointKind::kData, session->Table, phone);
    }
  }
  Outcome out = Outcome::Answer(std::move(*reply), kFinishReplyTexts, phone);
  out.detail = file->FileName;
  co_return out;
}

// Shared by the upload-finished message and the sweep. Gives no point for a dropped file, for one
// without a saved path (logged only if there is a write error), or when no device is configured
// for the owner's phone number.
std::optional<runtime::Point> MessageHandler::FinishedFilePoint(logging::Logger& log, const FinishedFile& f) {
  if (f.Dropped) return std::nullopt;
  if (f.Path.empty()) {
    if (!f.WriteError.text().empty()) log.Errorf("保存报警附件{}失败:{}", f.Name, f.WriteError.text());
    return std::nullopt;
  }
  log.Infof("报警附件{}接收完成,大小{}字节,保存到{}", f.Name, f.Size, f.Path);
  // Counted before the device lookup, so a saved file counts even if its owner is no longer
  // configured.
  metrics::AttachmentStored(f.Size);
  auto device = deps_.tables->MobileDeviceMapping()->Load(f.Owner);
  if (!device) {
    log.Errorf("缓存中获取终端{}失败", f.Owner);
    return std::nullopt;
  }
  const models::Device& d = **device;
  std::vector<runtime::Field> fields;
  fields.push_back(MakeField("attachmentName", f.Name));
  fields.push_back(MakeField("attachmentType", static_cast<std::int64_t>(f.FileType)));
  fields.push_back(MakeField("attachmentSize", static_cast<std::int64_t>(f.Size)));
  fields.push_back(MakeField("attachmentPath", f.Path));
  fields.push_back(MakeField("attachmentComplete", f.Whole));
  // Settings.Model serves as the table name because Models2Devices sets it to the table's ID. No
  // time is passed, so MakePoint gets its default of 0.
  return MakePoint(d.DeviceConfig.Settings.Model, d.Id, std::move(fields));
}

// Handles files the store gives up by time rather than by an upload-finished message. No
// connection is involved, so points go out through app_ instead of Publish, and one file without a
// point does not stop the rest.
void MessageHandler::SweepAttachments(const common::Context& ctx) {
  auto finished = deps_.attachments->Sweep(Clock::now());
  if (finished.empty()) return;
  auto log = logging::WithContext(ctx);
  for (const auto& f : finished) {
    auto point = FinishedFilePoint(log, f);
    if (!point) continue;
    // The callback owns copies of the logger and the name, because it may run after this loop has
    // moved on and finished is gone. The start time is taken at the call, so the metric covers the
    // whole write.
    app_.WritePointsAsync(ctx, *point,
                          [log, name = f.Name, start = Clock::now()](common::Status status) mutable {
                            metrics::PointDone(Clock::now() - start, static_cast<bool>(status));
                            if (!status)
                              log.Errorf("报警附件{}的数据点发布失败:{}", name, status.error().text());
                          });
  }
}

}  // namespace terminal
