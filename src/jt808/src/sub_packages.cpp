/*
 * Collects the packages of split messages, which may arrive in any order, and joins their bodies
 * once the last gap is filled. Each unfinished message is a Partial in pending_, with one slot per
 * package. Add first drops stale entries, then validates the package, finds or creates its Partial
 * and stores the body. Limits on age, message count and total bytes bound what is kept.
 */
#include "jt808/sub_packages.h"

#include <algorithm>

#include "common/encoding.h"

namespace jt808 {

void SubPackageJoiner::Reset() {
  pending_.clear();
  bytes_ = 0;
}

// Keeps bytes_ equal to the sum of all pending sizes, so the size is subtracted while the entry
// still exists. Iterators and references into pending_ from the erased entry onwards are invalid
// afterwards.
void SubPackageJoiner::Erase(std::size_t index) {
  bytes_ -= pending_[index].bytes;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::size_t SubPackageJoiner::DropStale(Clock::time_point now) {
  std::size_t dropped = 0;
  // Runs backwards so that erasing entry i shifts only entries already visited.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    if (now - pending_[i].last >= limits_.MaxAge) {
      Erase(i);
      ++dropped;
    }
  }
  return dropped;
}

common::Result<SubPackageJoiner::Added> SubPackageJoiner::Add(Message msg, Clock::time_point now) {
  Added out;
  out.dropped = DropStale(now);
  const std::uint16_t total = msg.SubPackageTotal;
  const std::uint16_t number = msg.SubPackageNumber;
  if (total == 0 || number == 0 || number > total) {
    return common::Fail(common::Errorf("分包序号{}/{}无效", number, total));
  }
  if (total > limits_.MaxPackages) {
    return common::Fail(common::Errorf("分包总数{}超过上限{}", total, limits_.MaxPackages));
  }
  // Serial numbers run on through the packages (and wrap at 65535).
  const auto firstSerial = static_cast<std::uint16_t>(msg.SerialNumber - (number - 1));
  // Packages of one message share the serial number its first package would have: serial 102 as
  // number 3 gives 100. The 16-bit cast handles the wrap, so serial 1 as number 3 gives 65535.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Partial& p) {
    return p.type == msg.Type && p.firstSerial == firstSerial && p.total == total;
  });
  if (it == pending_.end()) {
    if (pending_.size() >= limits_.MaxMessages) {
      // The oldest unfinished message makes room: a terminal gives up on a
      // message before it starts the next ones.
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const Partial& a, const Partial& b) { return a.last < b.last; });
      Erase(static_cast<std::size_t>(oldest - pending_.begin()));
      ++out.dropped;
    }
    Partial p;
    p.type = msg.Type;
    p.firstSerial = firstSerial;
    p.total = total;
    p.bodies.resize(total);
    pending_.push_back(std::move(p));
    it = pending_.end() - 1;
  }
  Partial& p = *it;
  auto& slot = p.bodies[number - 1];
  const std::size_t previous = slot ? slot->size() : 0;
  // A repeated package replaces its earlier body, so the old size is taken off before the check.
  // The limit covers all pending messages together; exceeding it discards the message this package
  // belongs to.
  if (bytes_ - previous + msg.MessageBody.size() > limits_.MaxBytes) {
    const std::size_t held = bytes_;
    Erase(static_cast<std::size_t>(it - pending_.begin()));
    ++out.dropped;
    return common::Fail(
        common::Errorf("分包消息累计{}字节超过上限{}字节", held + msg.MessageBody.size(), limits_.MaxBytes));
  }
  // Counts filled slots, not arrivals, so a duplicate cannot complete a message early.
  if (!slot) ++p.received;
  bytes_ = bytes_ - previous + msg.MessageBody.size();
  p.bytes = p.bytes - previous + msg.MessageBody.size();
  p.last = now;
  const std::uint16_t completingSerial = msg.SerialNumber;
  // The first package supplies the header of the joined message; its body is kept only in the
  // slot.
  if (number == 1) {
    p.first = msg;
    p.first.MessageBody.clear();
    p.first.MessageBodyHex.clear();
    p.haveFirst = true;
  }
  slot = std::move(msg.MessageBody);
  if (p.received < p.total) return out;

  // All slots are filled here, package 1 included, so p.first is set and each body can be
  // dereferenced.
  Message joined = std::move(p.first);
  joined.MessageBody.reserve(p.bytes);
  for (auto& body : p.bodies) joined.MessageBody.insert(joined.MessageBody.end(), body->begin(), body->end());
  joined.MessageBodyHex = common::HexEncode(joined.MessageBody);
  joined.BodyLength = static_cast<std::uint32_t>(joined.MessageBody.size());
  joined.SubPackage = false;
  joined.SubPackageTotal = 0;
  joined.SubPackageNumber = 0;
  // The joined message carries the serial of the package that arrived last, which need not be the
  // highest-numbered one.
  joined.SerialNumber = completingSerial;
  Erase(static_cast<std::size_t>(it - pending_.begin()));
  out.joined = std::move(joined);
  return out;
}

}  // namespace jt808
