#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "mq/mq.h"

namespace mq::detail {

// The registered connection observers of a connector, told in registration order.
class Observers final {
 public:
  void Add(std::shared_ptr<mq::Callback> cb);
  // Tells every observer that the connection is made; an observer error ends the process.
  void NotifyConnect(MQ& mq);
  // Tells every observer that the connection is lost; an observer error ends the process.
  void NotifyLost(MQ& mq);

 private:
  std::vector<std::shared_ptr<mq::Callback>> Snapshot();

  std::mutex mu_;
  // Serialises notifications so that one observer never sees them interleaved.
  std::mutex notify_mu_;
  std::vector<std::shared_ptr<mq::Callback>> list_;
};

}  // namespace mq::detail
