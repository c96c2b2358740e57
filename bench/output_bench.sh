#!/usr/bin/env bash
# Runs bench_output against PipeWire started headless in a private runtime
# directory and dbus session, with a null sink as the paced card: latency per
# driver and buffer size, xruns counted by pw-top, then idle CPU per driver.
#   bench/output_bench.sh [BUILD_DIR] [SECONDS_PER_CASE] [LONG_RUN_SECONDS]
set -euo pipefail
build=${1:-build/ci}
secs=${2:-10}
long=${3:-60}
bench=$(realpath "$build/bench/bench_output")

run=$(mktemp -d /tmp/bankplay-output-bench.XXXXXX)
export XDG_RUNTIME_DIR=$run
chmod 700 "$run"
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$run"; }
trap stop EXIT

read -r DBUS_SESSION_BUS_ADDRESS dbus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
pids+=("$dbus_pid")
pipewire >"$run/pipewire.log" 2>&1 & pw=$!; pids+=("$pw")
for _ in $(seq 100); do [ -S "$run/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$run/wireplumber.log" 2>&1 & pids+=("$!")
pipewire-pulse >"$run/pipewire-pulse.log" 2>&1 & pp=$!; pids+=("$pp")
for _ in $(seq 100); do [ -S "$run/pulse/native" ] && break; sleep 0.05; done
sleep 0.5
pactl load-module module-null-sink sink_name=bench_sink rate=48000 >/dev/null
for _ in $(seq 50); do pactl set-default-sink bench_sink 2>/dev/null && break; sleep 0.1; done

# The ERR column of pw-top for the output's stream (the SDL client's node).
xruns() {
  TERM=xterm timeout 1.5 script -qfc pw-top /dev/null 2>/dev/null | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b[()][A-Z0-9]//g' |
    tr '\r' '\n' | grep -aoE '[0-9]+ +[0-9]+ +[0-9.]+[mu]s +[0-9.]+[mu]s +[0-9.]+ +[0-9.]+ +[0-9]+ +F32LE' | tail -1 |
    awk '{print $7}'
}

latency() {  # driver frames seconds
  SDL_AUDIODRIVER=$1 BANKPLAY_OUTPUT_FRAMES=$2 "$bench" latency "$3" > "$run/out" &
  local b=$!
  sleep 3; local e0; e0=$(xruns || true)
  sleep $(( $3 - 2 )); local e1; e1=$(xruns || true)
  wait "$b"
  echo "$(cat "$run/out") xruns_during_run=$(( ${e1:-0} - ${e0:-0} ))"
}

echo "# latency: note told -> burst on the sink's monitor (add the key poll's mean, 8 ms, for key -> sound)"
for f in 64 128 256; do latency pipewire $f "$secs"; done
for f in 128 256 512; do latency pulseaudio $f "$secs"; done
for f in 128 256 512; do latency alsa $f "$secs"; done
echo "# long runs at the defaults"
latency pipewire 128 "$long"
latency pulseaudio 128 "$long"
echo "# idle: CPU of the bench process, pipewire and pipewire-pulse"
for d in pipewire pulseaudio alsa; do SDL_AUDIODRIVER=$d "$bench" idle "$pw" "$pp"; done
