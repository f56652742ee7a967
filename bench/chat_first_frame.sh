#!/usr/bin/env bash
# The chat in a real terminal: time from start to the first visible frame in
# a 120x40 tmux pane, beside the floor of the same harness (a program that
# prints one line), and the chat's CPU time while it sits idle.
# Usage: bench/chat_first_frame.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]   (default: build, 30, 30)
# Build first: cmake -B BUILD_DIR -DCMAKE_BUILD_TYPE=Release && ninja -C BUILD_DIR pelkaris
set -euo pipefail
build=${1:-build}
runs=${2:-30}
idle=${3:-30}
bin=$(cd "$build" && pwd)/pelkaris
[[ -x $bin ]] || { echo "build $bin first" >&2; exit 2; }
command -v tmux > /dev/null || { echo "tmux is needed" >&2; exit 2; }

tmp=$(mktemp -d)
sock=pk-bench-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/ws"
cat > "$tmp/home/config.json" <<'JSON'
{"default_model":"main","models":{"main":{"endpoint":"http://127.0.0.1:9/v1","model":"m","api":"openai","credential":"key"}},
 "credentials":{"key":{"type":"bearer","parameters":{"token":"sk-bench"}}}}
JSON
chmod 600 "$tmp/home/config.json"
tmux -L "$sock" -f /dev/null new-session -d -s t -x 120 -y 40 \
  -e HOME="$tmp" -e PELKARIS_HOME="$tmp/home" "sleep 100000"
tmux -L "$sock" set-option -g remain-on-exit on

python3 - "$sock" "$bin" "$tmp/ws" "$runs" "$idle" <<'PY'
import statistics, subprocess, sys, time
sock, bin, ws, runs, idle = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
def tmux(*args):
    return subprocess.run(["tmux", "-L", sock, *args], capture_output=True, text=True).stdout
def first_frame(command, marker):
    tmux("respawn-pane", "-k", "-t", "t", "clear")
    time.sleep(0.05)
    t = time.perf_counter()
    tmux("respawn-pane", "-k", "-t", "t", f"cd {ws} && exec {command}")
    while marker not in tmux("capture-pane", "-p", "-t", "t"):
        if time.perf_counter() - t > 10:
            sys.exit(f"no frame from {command!r}:\n" + tmux("capture-pane", "-p", "-t", "t"))
    return (time.perf_counter() - t) * 1000
floor = statistics.median(first_frame("sh -c 'echo ready; exec sleep 100'", "ready") for _ in range(runs))
chat = statistics.median(first_frame(bin, "Ask anything") for _ in range(runs))
print(f"floor (echo)          median {floor:6.1f} ms   ({runs} runs)")
print(f"chat first frame      median {chat:6.1f} ms   (+{chat - floor:.1f} ms over the floor)")

# Idle: the chat as last started, left alone once its first frame is up.
pid = int(tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # utime + stime, in clock ticks
time.sleep(2)
before = cpu_seconds()
time.sleep(idle)
spent = cpu_seconds() - before
print(f"chat idle CPU         {spent:.2f} s over {idle} s ({spent * 30 / idle:.2f} s per 30 s)")
PY
