// The operator's pages of the diagnostics endpoint: readiness and liveness
// for balancers and supervisors, the Prometheus metrics, the live sessions as
// JSON and a page that shows them and keeps itself fresh.

#include "operations.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/json_writer.h"
#include "metrics/metrics.h"
#include "runtime/live_sessions.h"
#include "runtime/readiness.h"

namespace runtime {
namespace {

// The registered provider. Calls hold the lock shared, so clearing waits for
// them and a driver can go once its provider is cleared.
struct ProviderSlot {
  // Guards both the provider and the token.
  std::shared_mutex mu;
  LiveSessionProvider provider;
  // Number of the latest registration; the first one gets 1.
  std::uint64_t token = 0;
};

ProviderSlot& Slot() {
  // Allocated once and not deleted, so that the slot stays valid for threads still using it while
  // statics are destroyed at exit.
  static ProviderSlot* slot = new ProviderSlot();
  return *slot;
}

void AppendTime(common::JsonWriter& w, std::int64_t unixMs) {
  // Zero or less stands for no known time and is written as null, which the page shows as an empty
  // cell.
  if (unixMs <= 0) {
    w.Null();
    return;
  }
  // Seconds and milliseconds are formatted apart: 1500 gives "1970-01-01T00:00:01.500Z". The guard
  // above rules out negative values, so the remainder is never negative.
  const std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  w.String(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(secs), static_cast<int>(unixMs % 1000)));
}

// The page: the first rendering is made from the data embedded below by the
// inline script, so it shows without a round trip; it then fetches /sessions
// and /metrics every two seconds. No external scripts or styles.
constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>jt808-driver: live sessions</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin-bottom:1.5em}
th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left;font-size:.9em}
th{background:#f0f0f0}
td.n{text-align:right;font-variant-numeric:tabular-nums}
#status{color:#777;font-size:.85em}
</style></head><body>
<h1>jt808-driver</h1>
<table id="readiness"><tbody>
<tr><th>Broker</th><td id="broker"></td></tr>
<tr><th>Platform streams</th><td id="streams"></td></tr>
<tr><th>Configuration</th><td id="configuration"></td></tr>
</tbody></table>
<p id="status"></p>
<h2>Live sessions (<span id="count">0</span>)</h2>
<table id="sessions"><thead><tr><th>Phone</th><th>Plate</th><th>Edition</th><th>Authenticated</th>
<th>Connected since</th><th>Last message</th><th>Remote address</th></tr></thead><tbody></tbody></table>
<h2>Counters</h2>
<table id="counters"><thead><tr><th>Series</th><th>Value</th></tr></thead><tbody></tbody></table>
<script>
)html";

// Runs after the two constants that the "/live" handler writes before it, initialSessions and
// initialMetrics. Cells are filled through textContent, so a plate or phone is shown as text and
// not parsed as HTML. sample() wants a space right after the name, so it misses series with
// labels. refresh() waits for both fetches before drawing; if either fails, the old tables stay,
// the status line says so and the next interval tries again.
constexpr std::string_view kPageScript = R"js(
function cell(tr, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
}
function renderSessions(doc) {
  const body = document.querySelector('#sessions tbody');
  body.replaceChildren();
  for (const s of doc.sessions) {
    const tr = document.createElement('tr');
    tr.className = 'session';
    cell(tr, s.phone); cell(tr, s.plate); cell(tr, s.edition);
    cell(tr, s.authenticated ? 'yes' : 'no');
    cell(tr, s.connectedSince || ''); cell(tr, s.lastMessage || ''); cell(tr, s.remote);
    body.appendChild(tr);
  }
  document.getElementById('count').textContent = String(doc.count);
}
// The value of an unlabelled series of the exposition, or null.
function sample(text, name) {
  for (const line of text.split('\n')) {
    if (line.startsWith(name + ' ')) return Number(line.slice(name.length + 1));
  }
  return null;
}
// The broker connection and the platform streams, from the counters.
function renderReadiness(text) {
  const broker = sample(text, 'jt808_broker_connected');
  const streams = sample(text, 'jt808_platform_streams_open');
  const configured = sample(text, 'jt808_configuration_received');
  document.getElementById('broker').textContent = broker === 1 ? 'connected' : 'not connected';
  document.getElementById('streams').textContent = (streams === null ? 0 : streams) + ' of 7 open';
  document.getElementById('configuration').textContent = configured === 1 ? 'received' : 'waiting for the platform';
}
// Every sample of the exposition except histogram buckets.
function renderCounters(text) {
  const body = document.querySelector('#counters tbody');
  body.replaceChildren();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    const series = line.slice(0, at);
    if (series.includes('_bucket{')) continue;
    const tr = document.createElement('tr');
    cell(tr, series); cell(tr, line.slice(at + 1), 'n');
    body.appendChild(tr);
  }
}
function stamp(what) {
  document.getElementById('status').textContent = what + ' ' + new Date().toISOString();
}
async function refresh() {
  try {
    const [s, m] = await Promise.all([fetch('/sessions').then(r => r.json()), fetch('/metrics').then(r => r.text())]);
    renderSessions(s);
    renderReadiness(m);
    renderCounters(m);
    stamp('updated');
  } catch (e) {
    stamp('refresh failed (' + e + '), retrying;');
  }
}
renderSessions(initialSessions);
renderReadiness(initialMetrics);
renderCounters(initialMetrics);
stamp('loaded');
setInterval(refresh, 2000);
</script></body></html>
)js";

// The live sessions, with the session gauges brought up to date from them.
std::vector<LiveSession> CountedSessions() {
  // Taken once, so that the gauges and the returned list describe the same moment.
  auto sessions = LiveSessions();
  const auto authenticated = static_cast<std::size_t>(
      std::count_if(sessions.begin(), sessions.end(), [](const LiveSession& s) { return s.Authenticated; }));
  // The first argument is the count of sessions not yet authenticated: five sessions with two
  // authenticated give (3, 2).
  metrics::SetSessions(sessions.size() - authenticated, authenticated);
  return sessions;
}

}  // namespace

std::uint64_t SetLiveSessionProvider(LiveSessionProvider provider) {
  ProviderSlot& slot = Slot();
  // The exclusive lock waits for provider calls in progress. A provider must therefore not set or
  // clear the provider itself, as it would wait for its own shared lock.
  std::unique_lock lock(slot.mu);
  slot.provider = std::move(provider);
  // Each registration replaces the one before and makes its token stale.
  return ++slot.token;
}

// Once this returns, the provider registered under `token` is neither running nor called again.
// The caller must not hold a lock that the provider needs, or the two wait for each other.
void ClearLiveSessionProvider(std::uint64_t token) {
  ProviderSlot& slot = Slot();
  std::unique_lock lock(slot.mu);
  // A late clear from a replaced owner does nothing: after registrations 1 and 2, clearing 1
  // leaves the second provider in place.
  if (slot.token == token) slot.provider = nullptr;
}

std::vector<LiveSession> LiveSessions() {
  std::vector<LiveSession> out;
  {
    ProviderSlot& slot = Slot();
    std::shared_lock lock(slot.mu);
    // Called under the shared lock, so several requests may be inside the provider at once and it
    // has to allow that. With none registered the list is empty.
    if (slot.provider) out = slot.provider();
  }
  // Sorting needs no lock, as it works on this call's own list. Ordering by phone, then by
  // connection time, keeps the page's rows from jumping about between refreshes, whatever order
  // the provider gives.
  std::sort(out.begin(), out.end(), [](const LiveSession& a, const LiveSession& b) {
    return a.Phone != b.Phone ? a.Phone < b.Phone : a.ConnectedSinceMs < b.ConnectedSinceMs;
  });
  return out;
}

// The page's renderSessions reads these keys by name, so a key renamed here must be renamed in the
// script too.
std::string LiveSessionsJson(const std::vector<LiveSession>& sessions) {
  common::JsonWriter w;
  w.BeginObject().Key("sessions").BeginArray();
  for (const LiveSession& s : sessions) {
    w.BeginObject();
    w.Key("phone").String(s.Phone);
    w.Key("plate").String(s.Plate);
    w.Key("edition").String(s.Edition);
    w.Key("authenticated").Bool(s.Authenticated);
    w.Key("connectedSince");
    AppendTime(w, s.ConnectedSinceMs);
    w.Key("lastMessage");
    AppendTime(w, s.LastMessageMs);
    w.Key("remote").String(s.Remote);
    w.EndObject();
  }
  w.EndArray().Key("count").Uint(sessions.size()).EndObject();
  return w.str();
}

// The handlers capture nothing and reach their data through functions, so they can be added before
// a session provider is registered.
void AddOperationsPages(httplib::Server& server) {
  server.Get("/ready", [](const httplib::Request&, httplib::Response& res) {
    const Readiness r = CurrentReadiness();
    res.status = r.Ready() ? 200 : 503;
    res.set_content(ReadinessJson(r), "application/json");
  });
  // Asks neither the provider nor the readiness state, so it answers 200 even while "/ready" gives
  // 503.
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"alive\":true}", "application/json");
  });
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    // Called for its side effect: the session gauges must be set before Serialize reads them, or a
    // scrape would report the counts of some earlier request.
    CountedSessions();
    res.set_content(metrics::Serialize(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/sessions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(LiveSessionsJson(CountedSessions()), "application/json");
  });
  server.Get("/live", [](const httplib::Request&, httplib::Response& res) {
    // Sessions come before the metrics text, so that the gauges in it are set from the list
    // embedded beside it.
    const auto sessions = CountedSessions();
    const std::string text = metrics::Serialize();
    std::string page(kPageHead);
    // JsonWriter escapes <, > and &, so neither value can end the script early.
    page += "const initialSessions = " + LiveSessionsJson(sessions) + ";\n";
    common::JsonWriter m;
    // The whole metrics text becomes one JSON string, line breaks escaped, which the script can
    // use directly as a literal.
    m.String(text);
    page += "const initialMetrics = " + m.str() + ";\n";
    // Has to follow both constants, because the script draws from them as soon as it runs.
    page += kPageScript;
    res.set_content(page, "text/html; charset=utf-8");
  });
}

}  // namespace runtime
