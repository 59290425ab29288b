#pragma once

namespace httplib {
class Server;
}

namespace runtime {

// Adds the operator's pages to the diagnostics endpoint: "/ready" (200 once a
// configuration was pushed, the broker is connected and every platform stream
// is open, else 503; a JSON body either way), "/health" (200 while the process
// serves HTTP), "/metrics" (the Prometheus text format), "/sessions" (the live
// sessions as JSON) and "/live" (a page showing the readiness, the sessions
// and the counters, refreshing itself).
void AddOperationsPages(httplib::Server& server);

}  // namespace runtime
