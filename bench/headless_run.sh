#!/usr/bin/env bash
# Wall time, CPU time and peak memory of `pelkaris run --json` on a task
# with one tool call, against the local scripted model server.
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
n = 2 * int(sys.argv[1]) + 4
call = {"tool_calls": [{"name": "shell", "arguments": "{\"command\":\"ls\"}"}],
        "usage": {"input": 1000, "output": 20}, "times": n}
text = {"text": "There is one file.", "usage": {"input": 1100, "output": 8}, "times": n}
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

run_once() { "$bin" run --json --cwd "$tmp/ws" --text "list the files" > "$tmp/out.json"; }
run_once  # warm-up: creates the home layout
grep -q '"error":null' "$tmp/out.json" || { cat "$tmp/out.json" >&2; exit 1; }

: > "$tmp/samples"
for _ in $(seq "$runs"); do
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/t" "$bin" run --json --cwd "$tmp/ws" --text "list the files" > "$tmp/out.json"
  cat "$tmp/t" >> "$tmp/samples"
done
if command -v hyperfine > /dev/null; then
  # Finer wall-time figures than /usr/bin/time's 10 ms steps.
  hyperfine -N -w 3 -r "$runs" "$bin run --json --cwd $tmp/ws --text 'list the files'" | sed -n '2,3p'
fi
python3 - "$tmp/samples" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
wall = [r[0] * 1000 for r in rows]
cpu = [(r[1] + r[2]) * 1000 for r in rows]
rss = [r[3] / 1024 for r in rows]
print(f"runs: {len(rows)}")
print(f"wall ms: median {statistics.median(wall):.1f}  min {min(wall):.1f}  max {max(wall):.1f}")
print(f"cpu ms:  median {statistics.median(cpu):.1f}")
print(f"peak MB: median {statistics.median(rss):.1f}  max {max(rss):.1f}")
PY
