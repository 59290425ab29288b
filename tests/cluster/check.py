#!/usr/bin/env python3
"""The checks of tests/cluster/run.sh, one subcommand each.

  fleet      writes the platform's start configuration and the simulators' vehicle lists
  ready      whether a driver's /ready answers 200
  holders    which instance holds which vehicle (the drivers' /sessions)
  commands   sends commands to chosen instances for chosen vehicles through the stand-in
             platform's control port and checks each answer against what the terminals saw
  recover    after an instance died: commands for its vehicles to the others until each is
             answered by its terminal, or the time is up
  points     the data points on the broker: points per report, the last online state per vehicle

Everything talks to 127.0.0.1 only. Output: readable lines; the status is 0 when the check holds.
"""
import argparse
import collections
import concurrent.futures
import json
import random
import socket
import sys
import time
import urllib.request

TABLE = "vehicles"
PLATE_PREFIX = "测A"


def plate_of(i):
    return "%s%05d" % (PLATE_PREFIX, i)


def cmd_fleet(a):
    devices, groups = [], {}
    for i in range(a.count):
        devices.append({"id": plate_of(i), "device": {"settings": {"mobileNumber": str(a.phone_base + i)}}})
    config = {"id": "inst1", "name": "jt808", "driverType": "jt808", "device": {"settings": {}},
              "tables": [{"id": TABLE, "name": "车辆", "project": "proj", "device": {"settings": {"interval": 30}},
                          "devices": devices}]}
    with open(a.out + "/fleet.json", "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    # The last `--steady` vehicles do not come back after a drop; the others reconnect.
    split = a.count - a.steady
    groups = {"reconnecting": range(0, split), "steady": range(split, a.count)}
    for name, r in groups.items():
        with open("%s/%s.json" % (a.out, name), "w", encoding="utf-8") as f:
            json.dump([{"phone": str(a.phone_base + i), "plate": plate_of(i)} for i in r], f, ensure_ascii=False)
    return 0


def parse_instances(text):
    """'a=6061,b=6062' -> {'a': 6061, 'b': 6062}"""
    out = {}
    for item in text.split(","):
        name, port = item.split("=")
        out[name] = int(port)
    return out


def sessions(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/sessions" % port, timeout=5) as r:
        doc = json.load(r)
    return [s["plate"] for s in doc.get("sessions", []) if s.get("authenticated") and s.get("plate")]


def cmd_ready(a):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/ready" % a.port, timeout=5) as r:
            return 0 if r.status == 200 else 1
    except OSError:
        return 1


def cmd_holders(a):
    held = {}
    for name, port in parse_instances(a.pprof).items():
        held[name] = sorted(sessions(port))
    if a.at_least is not None:
        return 0 if sum(len(v) for v in held.values()) >= a.at_least else 1
    json.dump(held, sys.stdout, ensure_ascii=False)
    print()
    return 0


def control_line(port, line, timeout):
    """Sends one line to the control port; returns its answer lines as JSON."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((line + "\n").encode("utf-8"))
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    out = []
    for l in data.decode("utf-8", "replace").splitlines():
        try:
            out.append(json.loads(l))
        except ValueError:
            pass
    return out


def terminal_commands(sim_outputs):
    """Area id -> (phone, serialNumber) of each circle command a terminal received."""
    seen = {}
    for path in sim_outputs:
        for line in open(path, encoding="utf-8", errors="replace"):
            if not line.startswith('{"'):
                continue
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("type") != "command" or j.get("msgId") != 0x8600:
                continue
            for area in (j.get("params") or {}).get("areas") or []:
                seen[area.get("id")] = (j.get("phone"), j.get("serialNumber"))
    return seen


class Sender:
    """Sends circle commands, each with its own area id, and judges the answers."""

    def __init__(self, a):
        self.control = a.control
        self.wait = a.wait
        self.sims = a.sim_out
        self.phones = {}
        fleet = json.load(open(a.fleet, encoding="utf-8"))
        for d in fleet["tables"][0]["devices"]:
            self.phones[d["id"]] = d["device"]["settings"]["mobileNumber"]
        self.next_id = a.first_id

    def send(self, jobs, workers=32):
        """jobs: [(instance, plate)] -> [(instance, plate, verdict, detail, when)], verdict one of
        'right' (answered by that vehicle's terminal), 'refused' (an error answer),
        'wrong' (a success no terminal of that vehicle gave) or 'none' (no answer in time);
        `when` is the Unix time the answer came."""
        numbered = []
        for instance, plate in jobs:
            numbered.append((instance, plate, self.next_id))
            self.next_id += 1

        def one(job):
            instance, plate, area = job
            params = {"setType": 0, "areas": [{"id": area, "property": 0, "latitude": 22.5, "longitude": 114.0,
                                               "radius": 100}]}
            line = "on %s command %s %s 设置圆形区域 %s" % (instance, TABLE, plate,
                                                       json.dumps(params, ensure_ascii=False))
            try:
                answers = control_line(self.control, line, self.wait + 10)
            except OSError as e:
                return job, None, str(e), time.time()
            for j in answers:
                if j.get("type") == "result":
                    return job, j.get("message"), "", time.time()
                if j.get("type") == "error":
                    return job, None, j.get("text", ""), time.time()
            return job, None, "no result", time.time()

        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            answers = list(pool.map(one, numbered))
        seen = terminal_commands(self.sims)
        out = []
        for (instance, plate, area), message, detail, when in answers:
            if not isinstance(message, dict):
                out.append((instance, plate, "none", detail, when))
                continue
            if message.get("code") != 200:
                out.append((instance, plate, "refused", message.get("error", ""), when))
                continue
            result = message.get("result") or {}
            got = seen.get(area)
            if got and got[0] == self.phones[plate] and result.get("serialNumber") == got[1] \
                    and result.get("result") == 0:
                out.append((instance, plate, "right", "", when))
            else:
                out.append((instance, plate, "wrong", "answer %s, terminal saw %s" % (json.dumps(result), got), when))
        return out


def cmd_commands(a):
    rnd = random.Random(a.seed)
    instances = a.instances.split(",")
    plates = json.load(open(a.plates, encoding="utf-8"))
    plates = [p["plate"] for p in plates]
    jobs = [(rnd.choice(instances), rnd.choice(plates)) for _ in range(a.count)]
    results = Sender(a).send(jobs)
    table = collections.OrderedDict((i, collections.Counter()) for i in instances)
    for instance, plate, verdict, detail, _ in results:
        table[instance]["sent"] += 1
        table[instance][verdict] += 1
    for instance, c in table.items():
        print("  %s: sent %d, answered by the right terminal %d, refused %d, wrong answer %d, no answer %d"
              % (instance, c["sent"], c["right"], c["refused"], c["wrong"], c["none"]))
    examples = [r for r in results if r[2] != "right"][:3]
    for instance, plate, verdict, detail, _ in examples:
        print("  e.g. %s for %s on %s: %s" % (verdict, plate, instance, detail))
    right = sum(c["right"] for c in table.values())
    print("  all: %d of %d answered by the right terminal (%.0f%%)" % (right, len(results),
                                                                     100.0 * right / max(1, len(results))))
    return 0 if right == len(results) else 1


def cmd_recover(a):
    """Commands for the dead instance's vehicles (--plates: JSON list), in rounds, one to each
    live instance, until each vehicle's terminal answered through all of them in one round;
    prints the time since --since (Unix seconds)."""
    live = a.instances.split(",")
    waiting = set(json.loads(a.plates_json))
    sender = Sender(a)
    deadline = a.since + a.limit
    recovered = {}
    rounds = 0
    last = collections.Counter()
    while waiting and time.time() < deadline:
        rounds += 1
        jobs = [(instance, p) for p in sorted(waiting) for instance in live]
        last = collections.Counter()
        answered = collections.Counter()
        latest = {}
        for instance, plate, verdict, detail, when in sender.send(jobs, workers=64):
            last[verdict] += 1
            answered[plate] += verdict == "right"
            latest[plate] = max(latest.get(plate, 0), when)
        for plate, n in answered.items():
            if n == len(live):
                recovered[plate] = latest[plate] - a.since
                waiting.discard(plate)
        if waiting:
            time.sleep(0.3)
    times = sorted(recovered.values())
    if times:
        print("  recovered %d of %d vehicles in %d round(s): first %.1f s, median %.1f s, all %s after the kill"
              % (len(times), len(times) + len(waiting), rounds, times[0], times[len(times) // 2],
                 "%.1f s" % times[-1] if not waiting else "not within %d s" % a.limit))
    else:
        print("  no vehicle of the dead instance answered through every survivor within %d s" % a.limit)
    if waiting:
        print("  last round: %s; still unanswered: %s" % (dict(last), " ".join(sorted(waiting)[:5])))
    return 0 if not waiting else 1


def read_points(path):
    """(plate, fields) of every data point on the broker, in arrival order."""
    for line in open(path, encoding="utf-8", errors="replace"):
        if not line.startswith("data/"):
            continue
        topic, _, payload = line.rstrip("\n").partition(" ")
        try:
            doc = json.loads(payload)
        except ValueError:
            continue
        yield topic.rsplit("/", 1)[-1], doc.get("fields") or {}


def cmd_points(a):
    """Points per report (a report is one vehicle's mileage), and the last online state."""
    per_report = collections.Counter()
    online = {}
    for plate, fields in read_points(a.points):
        if "mileage" in fields and "latitude" in fields:
            per_report[(plate, round(float(fields["mileage"]) * 10), fields.get("latitude"))] += 1
        if "online" in fields:
            online[plate] = fields["online"]
    status = 0
    twice = {k: n for k, n in per_report.items() if n > 1}
    print("  reports on the broker: %d, published more than once: %d" % (len(per_report), len(twice)))
    for (plate, mileage, lat), n in list(twice.items())[:3]:
        print("  e.g. %s mileage %.1f km: %d points" % (plate, mileage / 10.0, n))
    if twice:
        status = 1

    def truthy(v):
        return v in (True, 1, "1", "true")

    for name, want in (("online", True), ("offline", False)):
        plates = json.loads(getattr(a, name) or "[]")
        if not plates:
            continue
        wrong = [p for p in plates if p not in online or truthy(online[p]) != want]
        print("  %s vehicles whose last online point says %s: %d of %d%s"
              % ("reconnected" if want else "not reconnected", "online" if want else "offline",
                 len(plates) - len(wrong), len(plates),
                 "" if not wrong else "; e.g. %s last %s" % (wrong[0], online.get(wrong[0], "none"))))
        if wrong:
            status = 1
    return status


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("fleet")
    f.add_argument("--count", type=int, required=True)
    f.add_argument("--steady", type=int, required=True)
    f.add_argument("--phone-base", type=int, default=13900000000)
    f.add_argument("--out", required=True)
    r = sub.add_parser("ready")
    r.add_argument("--port", type=int, required=True)
    h = sub.add_parser("holders")
    h.add_argument("--pprof", required=True)
    h.add_argument("--at-least", type=int, help="only check that this many vehicles are held, print nothing")
    for name in ("commands", "recover"):
        c = sub.add_parser(name)
        c.add_argument("--control", type=int, required=True)
        c.add_argument("--fleet", required=True)
        c.add_argument("--sim-out", nargs="+", required=True)
        c.add_argument("--instances", required=True)
        c.add_argument("--wait", type=int, default=12)
        c.add_argument("--seed", type=int, default=808)
        c.add_argument("--first-id", type=int, default=1)
        if name == "commands":
            c.add_argument("--plates", required=True)
            c.add_argument("--count", type=int, required=True)
        else:
            c.add_argument("--plates-json", required=True)
            c.add_argument("--since", type=float, required=True)
            c.add_argument("--limit", type=float, default=15)
    q = sub.add_parser("points")
    q.add_argument("--points", required=True)
    q.add_argument("--online")
    q.add_argument("--offline")
    a = p.parse_args()
    return {"fleet": cmd_fleet, "ready": cmd_ready, "holders": cmd_holders, "commands": cmd_commands, "recover": cmd_recover,
            "points": cmd_points}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
