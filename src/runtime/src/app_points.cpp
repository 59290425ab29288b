/*
 * Builds a point's document on the calling thread and hands it to the broker; the blocking form is
 * the asynchronous one plus a wait on a future.
 */
#include <future>
#include <memory>
#include <utility>

#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/point_writer.h"

namespace runtime {

void Application::WritePointsAsync(const common::Context& ctx, const Point& point, Done done) {
  // The publish deadline is the broker's own; it does not end with the caller's request.
  common::Context publish_ctx = common::Context::Background().WithTimeout(Cfg().MQ.Timeout);
  auto doc = PointWriter(device_tables(), previous_values()).Build(ctx, point);
  if (!doc) {
    // A point that cannot be built completes here, before the call returns, and nothing is
    // published.
    done(common::Fail(std::move(doc).error()));
    return;
  }
  mq().PublishAsync(publish_ctx, std::move(doc->topic), std::move(doc->payload), std::move(done));
}

common::Status Application::WritePoints(const common::Context& ctx, const Point& point) {
  // Shared with the callback, so the promise outlives this frame even if set_value is still
  // returning when get() wakes.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  WritePointsAsync(ctx, point, [result](common::Status s) { result->set_value(std::move(s)); });
  return outcome.get();
}

}  // namespace runtime
