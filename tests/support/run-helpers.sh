# Helpers the end-to-end scripts share (tests/e2e/run.sh, tests/cluster/run.sh).
# Sourced after the caller sets run_deadline (SECONDS at which the whole run
# stops waiting).

# Seconds left of the run, at least 1 and at most $1.
left() {
  local n=$((run_deadline - SECONDS))
  [ "$n" -le "$1" ] || n=$1
  [ "$n" -ge 1 ] || n=1
  echo "$n"
}
# await SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS
# (or when the run's time is up).
await() {
  local deadline=$((SECONDS + $(left "$1")))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
listens() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }
# Ports nothing listens on now, held together while chosen so that they differ;
# below the range the kernel hands to outgoing connections when there is room,
# so that no connection (the driver's own to the broker) takes one first.
free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
low = 32768
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    pass
want, held, attempts = int(sys.argv[1]), [], 0
while len(held) < want:
    attempts += 1
    port = random.randrange(low - 10000, low) if low - 10000 >= 1024 and attempts <= 200 else 0
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        s.close()
        continue
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}
# The value of KEY in the first JSON line of FILE whose "type" is TYPE.
json_field() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if isinstance(j, dict) and j.get("type") == sys.argv[2]:
        print(j.get(sys.argv[3], ""))
        break
EOF
}
