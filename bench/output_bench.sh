#!/usr/bin/env bash
# Runs bench_output against PipeWire started headless in a private runtime
# directory and dbus session, with a null sink as the paced card: latency and
# breaks in the sound per driver and buffer size, then idle CPU per driver.
#   bench/output_bench.sh [BUILD_DIR] [SECONDS_PER_CASE] [LONG_RUN_SECONDS]
# BUILD_DIR defaults to the bench preset's (cmake --build --preset bench).
set -euo pipefail
build=${1:-build/bench}
secs=${2:-10}
long=${3:-60}
bench=$(realpath "$build/bench/bench_output")

run=$(mktemp -d /tmp/bankplay-output-bench.XXXXXX)
export XDG_RUNTIME_DIR=$run XDG_STATE_HOME=$run/state XDG_CONFIG_HOME=$run/config
chmod 700 "$run"
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$run"; }
trap stop EXIT

read -r DBUS_SESSION_BUS_ADDRESS dbus_pid < <(
  dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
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

latency() {  # driver frames seconds
  SDL_AUDIODRIVER=$1 BANKPLAY_OUTPUT_FRAMES=$2 "$bench" latency "$3"
}

echo "# latency: note told -> burst on the sink's monitor (add the key poll's mean, 8 ms, for key -> sound)"
for f in 64 128 256 512; do latency pipewire $f "$secs"; done
for f in 128 256 512; do latency pulseaudio $f "$secs"; done
for f in 128 256 512; do latency alsa $f "$secs"; done
echo "# long runs at the defaults"
latency pipewire "${PIPEWIRE_FRAMES:-128}" "$long"
latency pulseaudio "${PULSE_FRAMES:-128}" "$long"
latency alsa "${ALSA_FRAMES:-256}" "$long"
echo "# idle: CPU of the bench process, pipewire and pipewire-pulse"
for d in pipewire pulseaudio alsa; do SDL_AUDIODRIVER=$d "$bench" idle "$pw" "$pp"; done
