#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "jt808/location.h"
#include "runtime/driver.h"
#include "runtime/entity.h"

namespace terminal {

// Awaitable forms of the runtime's asynchronous App calls. The runtime calls
// back on a thread of its own; the completion is posted to the awaiting
// coroutine's executor (the connection's strand), so the connection's
// messages stay in order and no I/O thread waits on the platform.
template <typename Token>
auto AsyncWritePoints(runtime::App& app, const common::Context& ctx, runtime::Point point, Token&& token) {
  return asio::async_initiate<Token, void(common::Status)>(
      [&app, ctx](auto handler, runtime::Point p) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        app.WritePointsAsync(ctx, p, [h](common::Status st) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, st = std::move(st)]() mutable { (*h)(std::move(st)); });
        });
      },
      token, std::move(point));
}

template <typename Token>
auto AsyncUpdateTableData(runtime::App& app, const common::Context& ctx, std::string table, std::string id,
                          runtime::TableFields data, Token&& token) {
  return asio::async_initiate<Token, void(common::Status)>(
      [&app, ctx](auto handler, std::string t, std::string i, runtime::TableFields d) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        app.UpdateTableDataAsync(ctx, t, i, d, [h](common::Status st) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, st = std::move(st)]() mutable { (*h)(std::move(st)); });
        });
      },
      token, std::move(table), std::move(id), std::move(data));
}

// How a point publish followed by a record update ended: `published` fails
// when the broker refused the point, and then no update was made; otherwise
// `updated` is the update's outcome.
struct PointAndRecord {
  common::Status published;
  common::Status updated;
  std::chrono::steady_clock::duration publishTook{};  // from the call to the broker's answer
};

// Publishes `point` (with `point_ctx`) and, once the broker has taken it,
// updates record `id` of `table` with `record`, the text of the "data" object
// (with `update_ctx`). The update is started from the publish's completion, on
// the broker's thread, so the caller is resumed once for both steps instead of
// once per step. `point` is read only while the call starts (its document is
// built before the publish is queued): with use_awaitable the caller may reuse
// it as soon as the co_await has suspended.
template <typename Token>
auto AsyncWritePointThenUpdate(runtime::App& app, const common::Context& point_ctx,
                               const common::Context& update_ctx, const runtime::Point& point,
                               std::string table, std::string id, std::string record, Token&& token) {
  return asio::async_initiate<Token, void(PointAndRecord)>(
      [&app, point_ctx, update_ctx](auto handler, const runtime::Point* p, std::string t, std::string i,
                                    std::string r) {
        using Handler = decltype(handler);
        struct Call {
          Handler handler;
          std::string table, id, record;
        };
        auto call =
            std::make_shared<Call>(Call{std::move(handler), std::move(t), std::move(i), std::move(r)});
        auto finish = [](const std::shared_ptr<Call>& c, PointAndRecord outcome) {
          auto ex = asio::get_associated_executor(c->handler);
          asio::post(ex, [c, outcome = std::move(outcome)]() mutable { c->handler(std::move(outcome)); });
        };
        const auto start = std::chrono::steady_clock::now();
        app.WritePointsAsync(
            point_ctx, *p, [&app, update_ctx, call, finish, start](common::Status published) {
              const auto took = std::chrono::steady_clock::now() - start;
              if (!published) return finish(call, {std::move(published), common::Ok(), took});
              app.UpdateTableDataJsonAsync(update_ctx, call->table, call->id, std::move(call->record),
                                           [call, finish, took](common::Status updated) {
                                             finish(call, {common::Ok(), std::move(updated), took});
                                           });
            });
      },
      token, &point, std::move(table), std::move(id), std::move(record));
}

// Sets `fields` to the data point fields of `pos`: 35, or 36 with the reply
// serial number. Fields already named for the same kind of position keep
// their names and only take the new values, so that a vector used again for
// every report allocates nothing.
void SetPositionFields(std::vector<runtime::Field>& fields, const jt808::TerminalPos& pos,
                       bool withRespSerial);

// The record update a location report makes: the "data" object with the
// position's time and its status bits, keys in byte order as the platform's
// other writers give them.
std::string LocationRecordData(const jt808::TerminalPos& pos);

}  // namespace terminal
