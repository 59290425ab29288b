// jt808-sim: simulated JT/T 808 terminals for demos and load runs.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "jt808/gbk.h"
#include "jt808_sim/fleet.h"
#include "jt808_sim/load.h"

namespace {

// Printed with fputs and never used as a format string, so braces and percent signs stand for
// themselves. The defaults in parentheses are plain text: whoever changes a default must change it
// here too.
constexpr const char* kUsage = R"(usage: jt808-sim [options]
  --host H              driver address (127.0.0.1)
  --port P              driver port (58081)
  --phones A,B,...      phone numbers of the vehicles
  --plates X,Y,...      their plates, in the same order
  --fleet FILE          vehicles from a JSON file: [{"phone","plate"}] or a start configuration
  --vehicles N          N generated vehicles (with --phone-base and --plate-prefix)
  --phone-base NUM      first generated phone number (13900000000)
  --plate-prefix TEXT   generated plates are TEXT followed by 5 digits (测A)
  --edition 2013|2019   header edition (2013)
  --interval-ms MS      location report period (1000)
  --heartbeat-s S       heartbeat period (30)
  --duration-s S        reporting time after authentication (10)
  --active-safety N     every N-th report carries the 0x64-0x67 items, 0 never (10)
  --no-logout           end without logging out
  --reconnect           a terminal whose connection drops connects, registers and authenticates
                        again (after --reconnect-delay-ms plus up to as much at random) and goes
                        on reporting until its duration ends; prints {"type":"dropped"} and
                        {"type":"reconnected"} lines
  --reconnect-delay-ms MS  (500)
  --source A,B,...      local addresses to connect from, terminal i from the i-th modulo their
                        number (127.0.0.0/8 on loopback: each address has its own ports)
  --connect-spread-ms MS  start the connections evenly over this time (0)
  --threads N           I/O threads (1)
  --quiet               no per-frame lines, only the summary
  --load                load mode: each terminal keeps one location report outstanding
                        (the next goes when the reply came or after --reply-timeout-ms,
                        then counted lost); prints a JSON summary line and a human line
  --rate R              (load) location reports per second per terminal (1)
  --reply-timeout-ms MS (load) a report unanswered this long is lost (10000)
  --settle-ms MS        (load) wait after all terminals authenticated before reporting (2000)
  --watch-pid PID       (load) sample this process's CPU and RSS before, when reporting
                        begins and when it ends
  --start-at-unix-ms T  (load) begin reporting no earlier than this wall-clock time, so that
                        several simulator processes report over one window
  --report-log FILE     (load) write each report sent as "<phone> <mileage 0.1 km> <Unix us>"
  --command-result R    answer downlink commands with general-response result R:
                        0 success, 1 failure, 2 message in error, 3 not supported,
                        none: answer no command at all, queries included (0)
  --attach FILE         after authenticating, upload FILE as an alarm attachment
  --attach-name NAME    the name announced for it (the file's base name)
  --attach-name-hex HEX the name as hexadecimal bytes (for names no shell passes, e.g. NUL bytes)
  --attach-packet N     data bytes per file-data packet (65536)
  --attach-shuffle      send the packets out of order
  --attach-skip N       leave packet N (0: the first) out until the platform asks for it
Every downlink command received and every attachment outcome is printed as one
JSON line ({"type":"command",...} or {"type":"attachment",...}), also with --quiet.
)";

// Splits at commas and drops empty items, so "A,,B" gives two items and an empty string gives
// none. Blanks around an item are kept.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Ends the process with status 2, which sets a wrong command line apart from a run that had
// failures (status 1). It exits instead of throwing, so the catch block in main never sees it, and
// callers need no return after it.
[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "jt808-sim: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The load mode: its own runner, sharing the connection and fleet options.
int RunLoad(const jt808_sim::FleetOptions& o, jt808_sim::LoadOptions lo, std::mutex& printMu) {
  // The load options arrive by value with the load-only settings filled in; the settings that both
  // modes share are copied over from the fleet options here. A new shared option has no effect in
  // load mode until it is added to this list.
  lo.host = o.host;
  lo.port = o.port;
  lo.vehicles = o.vehicles;
  lo.duration = o.duration;
  lo.connectSpread = o.connectSpread;
  lo.threads = o.threads;
  lo.sources = o.sources;
  // Called from the runner's starter thread as well as from this one, hence the lock. It captures
  // the mutex by reference, which holds because the run below returns before the mutex goes away.
  // Flushing lets a program reading the pipe see the line at once.
  lo.progress = [&](const std::string& line) {
    std::lock_guard lock(printMu);
    std::cout << line << '\n' << std::flush;
  };
  auto r = jt808_sim::RunLoad(lo);
  std::string summary = r.stats.SummaryJson();
  // Drops the closing brace so that more members can follow; the opening one goes with substr(1)
  // below. Thus {"terminals":2,...} becomes {"type":"summary","terminals":2,...} with the process
  // samples before a new closing brace.
  summary.pop_back();
  // Yields a member with its leading comma, or an empty string without a sample, so the summary
  // stays valid JSON whether or not a process was watched.
  auto sample = [](const char* name, const std::optional<jt808_sim::ProcessSample>& s) {
    return s ? fmt::format(R"(,"{}":{{"cpuMs":{:.0f},"rssKiB":{}}})", name, s->cpuMs, s->rssKiB)
             : std::string();
  };
  summary = R"({"type":"summary",)" + summary.substr(1) + sample("watchedBefore", r.before) +
            sample("watchedReporting", r.reporting) + sample("watchedReported", r.reported) + "}";
  // Taken after the run, since the progress callback locks the same mutex and would block forever
  // if it were held during the run.
  std::lock_guard lock(printMu);
  std::cout << summary << '\n' << r.stats.SummaryText() << '\n' << std::flush;
  // A single lost report is enough for status 1, so a script can judge the run without parsing the
  // summary.
  return r.stats.failures == 0 && r.stats.lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  jt808_sim::FleetOptions o;
  std::vector<std::string> phones, plates;
  std::string fleetFile;
  int generated = 0;
  unsigned long long phoneBase = 13900000000ULL;
  std::string platePrefix = "测A";
  // Options are only collected in the loop and applied to the vehicles afterwards, so --edition
  // works before or after the options that name the vehicles.
  jt808_sim::Edition edition = jt808_sim::Edition::k2013;
  bool quiet = false;
  bool load = false;
  jt808_sim::LoadOptions lo;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read the value as an
    // option. It must be called exactly once for each option that has a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value for " + a);
      return argv[++i];
    };
    // The number parsers throw on text that isn't a number and on values out of range; the handler
    // at the end turns both into a usage error that names the option.
    try {
      if (a == "--host") {
        o.host = value();
      } else if (a == "--port") {
        o.port = std::stoi(value());
      } else if (a == "--phones") {
        phones = SplitList(value());
      } else if (a == "--plates") {
        plates = SplitList(value());
      } else if (a == "--fleet") {
        fleetFile = value();
      } else if (a == "--vehicles") {
        generated = std::stoi(value());
      } else if (a == "--phone-base") {
        phoneBase = std::stoull(value());
      } else if (a == "--plate-prefix") {
        platePrefix = value();
      } else if (a == "--edition") {
        auto e = value();
        if (e == "2019") {
          edition = jt808_sim::Edition::k2019;
        } else if (e != "2013") {
          Usage("edition must be 2013 or 2019");
        }
      } else if (a == "--interval-ms") {
        o.reportInterval = std::chrono::milliseconds(std::stoll(value()));
      } else if (a == "--heartbeat-s") {
        o.heartbeatInterval = std::chrono::seconds(std::stoll(value()));
      } else if (a == "--duration-s") {
        o.duration = std::chrono::seconds(std::stoll(value()));
      } else if (a == "--active-safety") {
        o.activeSafetyEvery = std::stoi(value());
      } else if (a == "--no-logout") {
        o.logout = false;
      } else if (a == "--reconnect") {
        o.reconnect = true;
      } else if (a == "--reconnect-delay-ms") {
        o.reconnectDelay = std::chrono::milliseconds(std::stoll(value()));
        if (o.reconnectDelay.count() < 0) Usage("--reconnect-delay-ms must be 0 or more");
      } else if (a == "--source") {
        o.sources = SplitList(value());
      } else if (a == "--connect-spread-ms") {
        o.connectSpread = std::chrono::milliseconds(std::stoll(value()));
      } else if (a == "--threads") {
        o.threads = static_cast<std::size_t>(std::stoul(value()));
      } else if (a == "--command-result") {
        auto r = value();
        if (r == "none") {
          // An empty result means that no command is answered, which differs from 0, the answer
          // for success.
          o.commandResult.reset();
        } else if (r == "0" || r == "1" || r == "2" || r == "3") {
          // Only the four digits accepted above get here, so subtracting '0' gives the value
          // itself: '2' becomes 2.
          o.commandResult = static_cast<std::uint8_t>(r[0] - '0');
        } else {
          Usage("--command-result must be 0, 1, 2, 3 or none");
        }
      } else if (a == "--attach") {
        o.attach.path = value();
      } else if (a == "--attach-name") {
        o.attach.name = value();
      } else if (a == "--attach-name-hex") {
        auto bytes = common::HexDecode(value());
        if (!bytes || bytes->empty()) Usage("--attach-name-hex needs hexadecimal bytes");
        // Copies by length, so NUL bytes stay part of the name; a plain argument would end at the
        // first one.
        o.attach.name.assign(bytes->begin(), bytes->end());
      } else if (a == "--attach-packet") {
        o.attach.packet = static_cast<std::size_t>(std::stoul(value()));
        // Packets without data would never get through the file.
        if (o.attach.packet == 0) Usage("--attach-packet must be at least 1");
      } else if (a == "--attach-shuffle") {
        o.attach.shuffle = true;
      } else if (a == "--attach-skip") {
        o.attach.skip = static_cast<std::size_t>(std::stoul(value()));
      } else if (a == "--quiet") {
        quiet = true;
      } else if (a == "--load") {
        load = true;
      } else if (a == "--rate") {
        lo.rate = std::stod(value());
        // Written as a negated comparison so that "nan", which stod accepts, is refused too: every
        // comparison with it is false.
        if (!(lo.rate > 0)) Usage("--rate must be above 0");
      } else if (a == "--reply-timeout-ms") {
        lo.replyTimeout = std::chrono::milliseconds(std::stoll(value()));
      } else if (a == "--settle-ms") {
        lo.settle = std::chrono::milliseconds(std::stoll(value()));
      } else if (a == "--start-at-unix-ms") {
        lo.startAtUnixMs = std::stoll(value());
      } else if (a == "--report-log") {
        lo.reportLog = value();
      } else if (a == "--watch-pid") {
        lo.watchPid = std::stoi(value());
      } else if (a == "--help" || a == "-h") {
        // Help that was asked for goes to standard output with status 0, unlike the same text
        // after an error.
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        Usage("unknown option " + a);
      }
    } catch (const std::exception&) {
      Usage("bad value for " + a);
    }
  }

  if (!fleetFile.empty()) {
    auto loaded = jt808_sim::LoadFleetFile(fleetFile, edition);
    if (!loaded) Usage(loaded.error().text());
    // This assignment replaces the list, while the two sources below append to it, so it has to
    // come first. The three sources may be combined; the order is then file, listed phones,
    // generated vehicles.
    o.vehicles = std::move(*loaded);
  }
  if (!phones.empty()) {
    // Phones and plates are paired by position, so lists of different length can't be matched up.
    // Empty items have already been dropped and don't count.
    if (phones.size() != plates.size()) Usage("--phones and --plates must list as many items");
    for (std::size_t i = 0; i < phones.size(); ++i) {
      jt808_sim::Identity id;
      id.phone = phones[i];
      id.plate = plates[i];
      id.edition = edition;
      o.vehicles.push_back(std::move(id));
    }
  }
  for (int i = 0; i < generated; ++i) {
    jt808_sim::Identity id;
    // Numbers run on from the base: with 13900000000, vehicle 2 gets 13900000002. Two simulators
    // running side by side need bases at least as far apart as their vehicle counts, or their
    // phone numbers overlap.
    id.phone = std::to_string(phoneBase + static_cast<unsigned long long>(i));
    // The width is a minimum: vehicle 7 gets the digits 00007, and from vehicle 100000 on the
    // number simply grows longer.
    id.plate = fmt::format("{}{:05d}", platePrefix, i);
    id.terminalId = fmt::format("S{:06d}", i);
    id.edition = edition;
    o.vehicles.push_back(std::move(id));
  }
  // Checked once all three sources have been read, since each of them may be absent.
  if (o.vehicles.empty()) Usage("no vehicles: give --phones/--plates, --fleet or --vehicles");

  std::mutex printMu;
  // Load mode branches off before the callbacks below are set; it prints through its own progress
  // callback and shares just the mutex.
  if (load) return RunLoad(o, lo, printMu);
  // Set whether or not --quiet is given, because command and attachment events are meant to be
  // printed in both cases.
  o.onEvent = [&](const std::string& line) {
    std::lock_guard lock(printMu);
    std::cout << line << '\n' << std::flush;
  };
  // With --quiet this callback is left unset; that alone turns off the per-frame lines.
  if (!quiet) {
    o.print = [&](const std::string& line) {
      std::lock_guard lock(printMu);
      std::cout << line << '\n' << std::flush;
    };
  }
  // Returns when the fleet has finished; the totals below are taken from its result.
  auto stats = jt808_sim::RunFleet(o);
  std::cout
      << fmt::format(
             "vehicles={} connected={} registered={} authenticated={} failures={}\n"
             "reports sent={} answered={} unanswered={} heartbeats sent={} answered={} commands answered={} "
             "received={} logged out={}\n"
             "report-to-reply latency ms: p50={:.3f} p99={:.3f} max={:.3f}\n",
             o.vehicles.size(), stats.connected, stats.registered, stats.authenticated, stats.failures,
             stats.reportsSent, stats.reportsAnswered, stats.Unanswered(), stats.heartbeatsSent,
             stats.heartbeatsAnswered, stats.commandsAnswered, stats.commandsReceived, stats.loggedOut,
             stats.LatencyQuantile(0.5), stats.LatencyQuantile(0.99), stats.LatencyQuantile(1.0))
      << std::flush;
  // The extra lines appear only with the options they belong to, so the output of a plain run
  // keeps its shape.
  if (o.reconnect) {
    std::cout << fmt::format(
                     "connections dropped={} reconnected={} reports lost with a dropped connection={}\n",
                     stats.dropped, stats.reconnected, stats.lostOnDrop)
              << std::flush;
  }
  if (!o.attach.path.empty()) {
    std::cout << fmt::format("attachments complete={} failed={}\n", stats.attachmentsCompleted,
                             stats.attachmentsFailed)
              << std::flush;
  }
  // Status 0 needs no failures, no unanswered reports and no failed attachments. Dropped
  // connections aren't tested here by themselves; they matter only as far as they show up in one
  // of these three numbers.
  return stats.failures == 0 && stats.Unanswered() == 0 && stats.attachmentsFailed == 0 ? 0 : 1;
}
