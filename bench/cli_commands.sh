#!/usr/bin/env bash
# Start-up cost of the commands that never talk to a model: median wall time
# and peak resident memory of `pelkaris --version`, `--help` and the
# management commands (over a settings file with 50 models), each printed
# beside the floor of the same harness: `/bin/true`.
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
import os, statistics, subprocess, sys, time
bin, runs = sys.argv[1], int(sys.argv[2])
devnull = os.open(os.devnull, os.O_WRONLY)
def wall(argv):
    walls = []
    for _ in range(runs):
        t = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status = os.waitpid(pid, 0)
        walls.append((time.perf_counter() - t) * 1000)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv} failed")
    return statistics.median(walls)
def peak(argv):
    # GNU time forks a small process of its own, so the peak is the
    # program's, not this harness's (the high-water mark survives exec).
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr"] + argv,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024
floor, floor_peak = wall(["/bin/true"]), peak(["/bin/true"])
print(f"{'floor /bin/true':<34} median {floor:6.2f} ms            peak RSS {floor_peak:5.2f} MiB")
for args in (["--version"], ["--help"], ["model", "list"], ["credential", "list"], ["config", "path"]):
    w, p = wall([bin] + args), peak([bin] + args)
    print(f"pelkaris {' '.join(args):<25} median {w:6.2f} ms (+{w - floor:5.2f})   peak RSS {p:5.2f} MiB   ({runs} runs)")
PY
