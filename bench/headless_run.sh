#!/usr/bin/env bash
# Wall time, CPU time and peak memory of `pelkaris run --json` on a task
# with one tool call (read a file, then answer), against the local scripted
# model server; printed beside the floor of the same harness (`/bin/true`)
# and the goal (at most 30 ms and 15 MiB).
# Usage: bench/headless_run.sh [BUILD_DIR] [RUNS]   (default: build, 30)
# Build first: cmake -B BUILD_DIR -DCMAKE_BUILD_TYPE=Release && ninja -C BUILD_DIR pelkaris pelkaris_model_server
set -euo pipefail
build=${1:-build}
runs=${2:-30}
bin=$build/pelkaris
server=$build/pelkaris_model_server
[[ -x $bin && -x $server ]] || { echo "build $bin and $server first" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'kill $spid 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/ws"
echo hello > "$tmp/ws/file.txt"

# Each run takes two replies: the tool call, then the answer.
python3 - "$runs" > "$tmp/script.json" <<'PY'
import json, sys
n = 3 * int(sys.argv[1]) + 8
call = {"tool_calls": [{"name": "read_file", "arguments": "{\"path\":\"file.txt\"}"}],
        "usage": {"input": 1000, "output": 20}, "times": n}
text = {"text": "The file says hello.", "usage": {"input": 1100, "output": 8}, "times": n}
# The queue is FIFO: interleave call and answer.
print(json.dumps({"replies": [r for _ in range(n) for r in (dict(call, times=1), dict(text, times=1))]}))
PY
"$server" "$tmp/script.json" > "$tmp/url" 2> "$tmp/server.err" &
spid=$!
for _ in $(seq 50); do [[ -s $tmp/url ]] && break; sleep 0.05; done
url=$(head -1 "$tmp/url")
cat > "$tmp/home/config.json" <<JSON
{"default_model":"bench","models":{"bench":{"endpoint":"$url/v1","model":"m","api":"openai","tool_calls":"native"}}}
JSON
# A clean HOME: the login shell of the tool call reads no personal profile.
export HOME=$tmp PELKARIS_HOME=$tmp/home PELKARIS_DISABLE_CROSS_SESSION=1

run_once() { "$bin" run --json --cwd "$tmp/ws" --text "what does file.txt say" > "$tmp/out.json"; }
run_once  # warm-up: creates the home layout
grep -q '"error":null' "$tmp/out.json" || { cat "$tmp/out.json" >&2; exit 1; }

: > "$tmp/samples"
: > "$tmp/floor"
for _ in $(seq "$runs"); do
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/t" "$bin" run --json --cwd "$tmp/ws" --text "what does file.txt say" > "$tmp/out.json"
  cat "$tmp/t" >> "$tmp/samples"
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/t" /bin/true
  cat "$tmp/t" >> "$tmp/floor"
done
wall_json=""
if command -v hyperfine > /dev/null; then
  # Finer wall times than /usr/bin/time's 10 ms steps.
  hyperfine -N -w 3 -r "$runs" --export-json "$tmp/wall.json" \
    "$bin run --json --cwd $tmp/ws --text 'what does file.txt say'" /bin/true > /dev/null
  wall_json=$tmp/wall.json
fi
python3 - "$tmp/samples" "$tmp/floor" "$wall_json" <<'PY'
import json, statistics, sys
def rows(path):
    return [list(map(float, l.split())) for l in open(path) if l.strip()]
run, floor = rows(sys.argv[1]), rows(sys.argv[2])
wall = [statistics.median(r[0] * 1000 for r in run), statistics.median(r[0] * 1000 for r in floor)]
if sys.argv[3]:
    results = json.load(open(sys.argv[3]))["results"]
    wall = [results[0]["median"] * 1000, results[1]["median"] * 1000]
cpu = statistics.median((r[1] + r[2]) * 1000 for r in run)
peak = [max(r[3] for r in run) / 1024, max(r[3] for r in floor) / 1024]
print(f"floor /bin/true               median {wall[1]:6.1f} ms   peak RSS {peak[1]:5.1f} MiB")
print(f"pelkaris run, one tool call   median {wall[0]:6.1f} ms   peak RSS {peak[0]:5.1f} MiB   "
      f"cpu {cpu:.0f} ms   ({len(run)} runs; goal: at most 30 ms and 15 MiB)")
PY
