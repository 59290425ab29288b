#!/usr/bin/env python3
"""Prints the data points published on the broker, one line each, as they arrive.

    demo_watch.py HOST PORT STATE_FILE

Subscribes to data/# with mosquitto_sub. STATE_FILE holds "ready" once the
subscription is acknowledged, then the number of points received so far.
Stops (and stops mosquitto_sub) on SIGTERM or SIGINT.
"""
import json
import os
import signal
import subprocess
import sys
import time


def write_state(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def describe(topic, payload):
    try:
        doc = json.loads(payload)
    except ValueError:
        return f"{topic} {payload.strip()}"
    fields = doc.get("fields") or {}
    parts = [f"{name}={fields[name]}" for name in ("latitude", "longitude", "speed", "direction", "mileage")
             if name in fields]
    when = doc.get("time")
    stamp = time.strftime("%H:%M:%S", time.localtime(when / 1000)) if isinstance(when, (int, float)) else "?"
    device = doc.get("id", topic.rsplit("/", 1)[-1])
    if not parts:  # not a position: online and offline marks
        parts = [f"{name}={value}" for name, value in fields.items()]
    line = f"{stamp} {device:<10} " + " ".join(parts)
    if fields.get("warningMark"):
        line += f"  warningMark={fields['warningMark']}"
    return line


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    host, port, state = sys.argv[1:]
    # mosquitto_sub buffers its output when it goes to a pipe; stdbuf makes it line by line.
    sub = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-d", "-h", host, "-p", port, "-t", "data/#", "-v"],
                           stdout=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")

    def stop(*_):
        sub.terminate()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    count = 0
    for line in sub.stdout:
        if line.startswith("Client ") and "received SUBACK" in line:
            write_state(state, "ready")
        if not line.startswith("data/"):
            continue  # mosquitto_sub's own debug lines
        topic, _, payload = line.partition(" ")
        count += 1
        print(f"point {count:>4}  {describe(topic, payload)}", flush=True)
        write_state(state, str(count))


if __name__ == "__main__":
    main()
