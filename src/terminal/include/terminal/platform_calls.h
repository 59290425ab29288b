#pragma once

#include <asio.hpp>
#include <memory>
#include <utility>

#include "common/context.h"
#include "common/result.h"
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

}  // namespace terminal
