#!/usr/bin/env bash
# The chat in a real terminal while a long code block streams: a scripted
# model answers with a C++ block of LINES lines in 400-byte deltas; the
# chat's CPU time over the streaming's wall time, and how long a typed key
# takes to show in the input box meanwhile. Budgets: CPU under 35 % of wall
# time, every key shown within 50 ms.
# Usage: bench/chat_streaming.sh [BUILD_DIR] [LINES] [DELAY_MS]   (default: build, 6000, 4)
# Build first: cmake -B BUILD_DIR -DCMAKE_BUILD_TYPE=Release && ninja -C BUILD_DIR pelkaris pelkaris_model_server
set -euo pipefail
build=${1:-build}
lines=${2:-6000}
delay=${3:-4}
bin=$(cd "$build" && pwd)/pelkaris
server=$(cd "$build" && pwd)/pelkaris_model_server
[[ -x $bin && -x $server ]] || { echo "build $bin and $server first" >&2; exit 2; }
command -v tmux > /dev/null || { echo "tmux is needed" >&2; exit 2; }

tmp=$(mktemp -d)
sock=pk-stream-$$
server_pid=
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; [[ -n $server_pid ]] && kill $server_pid 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/ws"

python3 - "$lines" "$delay" > "$tmp/script.json" <<'PY'
import json, sys
lines, delay = int(sys.argv[1]), int(sys.argv[2])
body = [
    "#include <vector>", "namespace demo {", "// Adds the numbers of a list.",
    "int Sum(const std::vector<int>& xs) {", "  int total = 0;  /* running */",
    "  for (int x : xs) total += x * 2 + 0x1f;", "  return total;", "}",
    "const char* kName = \"demo\";", "}  // namespace demo",
]
code = "\n".join(body[i % len(body)] for i in range(lines))
text = "Here is the file:\n\n```cpp\n" + code + "\n// END-OF-BLOCK\n```\n\nDone."
print(json.dumps({"replies": [{"text": text, "pieces": max(1, len(text) // 400), "delay_ms": delay}]}))
PY
"$server" "$tmp/script.json" > "$tmp/url" &
server_pid=$!
for _ in $(seq 100); do [[ -s $tmp/url ]] && break; sleep 0.05; done
url=$(head -1 "$tmp/url")
cat > "$tmp/home/config.json" <<JSON
{"default_model":"main","models":{"main":{"endpoint":"$url/v1","model":"m","api":"openai","credential":"key"}},
 "credentials":{"key":{"type":"bearer","parameters":{"token":"sk-bench"}}}}
JSON
chmod 600 "$tmp/home/config.json"
tmux -L "$sock" -f /dev/null new-session -d -s t -x 120 -y 40 \
  -e HOME="$tmp" -e PELKARIS_HOME="$tmp/home" "cd $tmp/ws && exec $bin"

python3 - "$sock" <<'PY'
import subprocess, sys, time
sock = sys.argv[1]
def tmux(*args):
    return subprocess.run(["tmux", "-L", sock, *args], capture_output=True, text=True).stdout
def wait_for(pred, what, limit=60):
    t = time.perf_counter()
    while True:
        screen = tmux("capture-pane", "-p", "-t", "t")
        if pred(screen):
            return time.perf_counter() - t
        if time.perf_counter() - t > limit:
            sys.exit(f"no {what}:\n{screen}")
        time.sleep(0.002)
wait_for(lambda s: "Ask anything" in s, "first frame")
pid = int(tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100
tmux("send-keys", "-t", "t", "-l", "write the file")
tmux("send-keys", "-t", "t", "Enter")
wait_for(lambda s: "demo" in s, "streaming")
cpu0, wall0 = cpu_seconds(), time.perf_counter()
echoes, typed = [], ""
letters = "abcdefghijklmnopqrstuvwxyz"
while "END-OF-BLOCK" not in tmux("capture-pane", "-p", "-t", "t") and time.perf_counter() - wall0 < 120:
    typed += letters[len(typed) % 26]
    tmux("send-keys", "-t", "t", "-l", typed[-1])
    echoes.append(wait_for(lambda s: typed in s, "echo of a typed key", 10) * 1000)
    time.sleep(0.1)
wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
echoes.sort()
print(f"streaming             {wall:6.2f} s wall, {cpu:5.2f} s CPU: {100 * cpu / wall:5.1f} % (budget 35 %)")
if echoes:
    print(f"key echo              median {echoes[len(echoes) // 2]:5.1f} ms, worst {echoes[-1]:5.1f} ms "
          f"over {len(echoes)} keys (budget 50 ms)")
PY
