#!/usr/bin/env bash
# Starts the PBX simulator and the daemon on it, so that a CSTA client can connect at once; Ctrl-C
# stops both. `make run` builds first and then calls this.
#
# Settings (environment):
#   PORT       the daemon's client port (default 2555)
#   RUN_DIR    configuration, logs and working directory (default run/ in the source tree)
#   BUILD_DIR  where quorvel, quorvel-pbxsim, quorvel-client and quorvel_status.so are (default build/)
#   RECORDING  what the simulated PBX answers with (default tools/pbxsim/sample-record.txt)
set -u

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PORT="${PORT:-2555}"
RUN_DIR="${RUN_DIR:-$ROOT/run}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
RECORDING="${RECORDING:-$ROOT/tools/pbxsim/sample-record.txt}"

fail() {
  echo "run: $*" >&2
  exit 1
}

case "$PORT" in
  ''|*[!0-9]*) fail "PORT must be a number from 1 to 65535, not '$PORT'" ;;
esac
[ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || fail "PORT must be a number from 1 to 65535, not '$PORT'"
for program in quorvel quorvel-pbxsim quorvel-client; do
  [ -x "$BUILD_DIR/$program" ] || fail "$BUILD_DIR/$program is missing: run 'make build' first"
done
[ -r "$BUILD_DIR/quorvel_status.so" ] || fail "$BUILD_DIR/quorvel_status.so is missing: run 'make build' first"
[ -r "$RECORDING" ] || fail "cannot read the recording $RECORDING"
# Absolute, since the daemon starts in the run folder.
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
RECORDING="$(cd "$(dirname "$RECORDING")" && pwd)/$(basename "$RECORDING")"

mkdir -p "$RUN_DIR/logs" || fail "cannot make $RUN_DIR/logs"
RUN_DIR="$(cd "$RUN_DIR" && pwd)"
LOGS="$RUN_DIR/logs"
DEVICE="$RUN_DIR/ttyPBX"
STATUS="$RUN_DIR/status.txt"
# A live link means a simulator of another run still serves this folder.
if [ -L "$DEVICE" ] && [ -e "$DEVICE" ]; then
  fail "$DEVICE is in use: another 'make run' seems to be running (or use RUN_DIR=<another folder>)"
fi
# Fresh logs and status for every run, so that what the newcomer reads belongs to this run.
rm -f "$LOGS"/*.log "$STATUS"

# Paths as a newcomer types them: relative to the source tree when inside it.
shown() {
  case "$1" in
    "$PWD"/*) echo "${1#"$PWD"/}" ;;
    *) echo "$1" ;;
  esac
}

SIM_PID=""
DAEMON_PID=""

# Ends what this script started: the daemon first (it closes the line in order and writes
# "Server shutdown"), then the simulator.
stop_all() {
  trap '' INT TERM
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID" 2>/dev/null
  fi
  if [ -n "$DAEMON_PID" ]; then
    wait "$DAEMON_PID" 2>/dev/null
  fi
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null
  fi
  if [ -n "$SIM_PID" ]; then
    wait "$SIM_PID" 2>/dev/null
  fi
}

on_signal() {
  echo
  echo "Stopping the daemon and the simulated PBX..."
  stop_all
  echo "Stopped. The logs stay in $(shown "$LOGS")."
  exit 0
}
trap on_signal INT TERM

# Waits up to $1 tenths of a second for the command in the remaining arguments to succeed.
wait_for() {
  local tenths="$1"
  shift
  while [ "$tenths" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tenths=$((tenths - 1))
  done
  return 1
}

running() {
  kill -0 "$1" 2>/dev/null
}

ready() {
  grep -q "Brumwel ready." "$LOGS/Sys.log" 2>/dev/null
}

device_or_exit() {
  [ -e "$DEVICE" ] || ! running "$SIM_PID"
}

ready_or_exit() {
  ready || ! running "$DAEMON_PID"
}

# The simulated PBX, on a pseudo-terminal reached through a link of a fixed name.
"$BUILD_DIR/quorvel-pbxsim" --record "$RECORDING" --link "$DEVICE" >/dev/null 2>"$LOGS/pbxsim.log" &
SIM_PID=$!
wait_for 100 device_or_exit
if ! running "$SIM_PID" || [ ! -e "$DEVICE" ]; then
  cat "$LOGS/pbxsim.log" >&2
  stop_all
  fail "the PBX simulator did not start"
fi

# The configuration: the simulated line, the client port, logs in the run folder with the traces
# on, so that every frame and every message can be read, and the status module rewriting the
# status file every second, so that the counters can be watched as they move.
cat >"$RUN_DIR/quorvel.conf" <<EOF
# Written by tools/run.sh for 'make run'; the keys are explained in dist/Default.conf.
serialDevice = "$DEVICE"
cstaLinkPort = $PORT
logDir = "$LOGS"
serialLogEnabled = 1
tcpLogEnabled = 1
loadModules = "$BUILD_DIR/quorvel_status.so"
statusFile = "$STATUS"
statusPoll = 1
statusRefresh = 1
EOF

# In the run folder, where the daemon writes record.txt when moduleTestCfg asks for it.
(cd "$RUN_DIR" && exec "$BUILD_DIR/quorvel" -c "$RUN_DIR/quorvel.conf") &
DAEMON_PID=$!
wait_for 300 ready_or_exit
if ! ready; then
  stop_all
  echo "The daemon did not start; the last lines of its logs:" >&2
  tail -n 5 "$LOGS/Sys.log" "$LOGS/Link.log" >&2 2>/dev/null
  fail "is port $PORT in use? Try: make run PORT=<another port>"
fi

# The module writes the file as it starts; without it the relay still runs, and Sys.log says why.
status_or_exit() {
  [ -e "$STATUS" ] || ! running "$DAEMON_PID"
}
wait_for 50 status_or_exit
[ -e "$STATUS" ] || echo "run: no status file: the status module did not start (see $(shown "$LOGS/Sys.log"))" >&2

client="$(shown "$BUILD_DIR/quorvel-client")"
port_switch=""
[ "$PORT" = 2555 ] || port_switch=" -p $PORT"
cat <<EOF

Quorvel relays between a simulated PBX and one CSTA client.
  CSTA clients connect to 127.0.0.1:$PORT (TCP, one client at a time).
  Try it from a second terminal (a MonitorStart request, answered from the recording):
    $client$port_switch --lan 'a1 10 02 01 01 02 01 47 30 08 30 06 80 04 33 30 30 31'
  The PBX answers from $(shown "$RECORDING") (see tools/pbxsim/README.md).
  Logs in $(shown "$LOGS"): Sys.log, Link.log, SerialTokenizer.log, TCPTokenizer.log, pbxsim.log
  Configuration: $(shown "$RUN_DIR/quorvel.conf")
  Status: $(shown "$STATUS") (counters; updated every second; try: watch -n 1 cat $(shown "$STATUS"))
  Stop with Ctrl-C.

EOF

# Relays until Ctrl-C, or until one of the two ends by itself.
while running "$DAEMON_PID" && running "$SIM_PID"; do
  wait -n "$DAEMON_PID" "$SIM_PID" 2>/dev/null
done
if running "$DAEMON_PID"; then
  echo "The PBX simulator ended; see $(shown "$LOGS/pbxsim.log")." >&2
else
  echo "The daemon ended; see $(shown "$LOGS/Sys.log") and $(shown "$LOGS/Link.log")." >&2
fi
stop_all
exit 1
