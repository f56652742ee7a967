#!/usr/bin/env bash
# Median wall time and peak memory (resident set) of `pelkaris --version`
# and of `pelkaris model list` over a settings file with 50 models.
# Usage: bench/cli_commands.sh [BUILD_DIR] [RUNS]   (default: build, 50)
# Build first: cmake -B BUILD_DIR -DCMAKE_BUILD_TYPE=Release && ninja -C BUILD_DIR pelkaris
set -euo pipefail
build=${1:-build}
runs=${2:-50}
bin=$(cd "$build" && pwd)/pelkaris
[[ -x $bin ]] || { echo "build $bin first" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/ws"
python3 - > "$tmp/home/config.json" <<'PY'
import json
tiers = ["light", "standard", "strong"]
models = {f"model-{i:02d}": {"endpoint": f"http://127.0.0.1:{9000 + i}/v1", "model": f"id-{i}",
                             "credential": "key", "tier": tiers[i % 3], "context_window": 128000,
                             "price": {"input": 1, "output": 2}} for i in range(50)}
print(json.dumps({"default_model": "model-07", "models": models,
                  "credentials": {"key": {"type": "bearer", "parameters": {"token": "sk-bench-token"}}}}))
PY
chmod 600 "$tmp/home/config.json"
export HOME=$tmp PELKARIS_HOME=$tmp/home PELKARIS_DISABLE_CROSS_SESSION=1
cd "$tmp/ws"
"$bin" model list > /dev/null  # warm-up: creates the home layout

python3 - "$bin" "$runs" <<'PY'
import os, statistics, sys, time
bin, runs = sys.argv[1], int(sys.argv[2])
def measure(args):
    walls, peaks = [], []
    for _ in range(runs):
        t = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.execv(bin, [bin] + args)
        _, status, usage = os.wait4(pid, 0)
        walls.append((time.perf_counter() - t) * 1000)
        peaks.append(usage.ru_maxrss / 1024)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{args} failed")
    return statistics.median(walls), max(peaks)
for args in (["--version"], ["model", "list"]):
    wall, peak = measure(args)
    print(f"pelkaris {' '.join(args):<12} median {wall:6.2f} ms   peak RSS {peak:6.2f} MB   ({runs} runs)")
PY
