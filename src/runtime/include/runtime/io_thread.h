#pragma once

#include "mq/publish_batch.h"
#include "runtime/call_home.h"

namespace runtime {

// What a driver's I/O thread enters for as long as it runs its io_context:
// its own way to the platform (record updates started on it go over the
// home's connection, see PlatformCallHome) and the gathering of the data
// points it publishes (under load, the points of one short window go to the
// broker in one write, see mq::PublishBatchScope). Leaving the scope writes
// what is still gathered, then leaves the home.
class IoThreadScope final {
 public:
  explicit IoThreadScope(PlatformCallHome& home) : home_(home), batch_(home.io()) {}
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  PlatformCallHome::Scope home_;
  mq::PublishBatchScope batch_;
};

}  // namespace runtime
