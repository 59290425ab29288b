#pragma once

namespace httplib {
class Server;
}

namespace runtime {

// Adds the operator's pages to the diagnostics endpoint: "/metrics" (the
// Prometheus text format), "/sessions" (the live sessions as JSON) and "/live"
// (a page showing both, refreshing itself).
void AddOperationsPages(httplib::Server& server);

}  // namespace runtime
