#!/bin/sh
# pelkaris as the client of one scenario of the MCP conformance suite: a
# headless run against the scripted model server configures the suite's
# server as an HTTP MCP server, lists its tools and calls the scenario's
# tool. Usage: conformance_client.sh SCENARIO URL (the runner adds the URL);
# PELKARIS_BINARY and PELKARIS_MODEL_SERVER name the programs. The run's
# final JSON goes to standard error, for the runner's log.
set -eu
scenario=$1
url=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
case "$scenario" in
  tools_call) call='{"action":"call","server":"conf","tool":"add_numbers","arguments":{"a":2,"b":3}}' ;;
  sse-retry) call='{"action":"call","server":"conf","tool":"test_reconnection","arguments":{}}' ;;
  *) call='{"action":"list","server":"conf"}' ;;
esac
list='{"action":"list","server":"conf"}'
q() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
cat > "$work/script.json" <<EOS
{"replies": [
  {"tool_calls": [{"name": "mcp", "arguments": "$(q "$list")"}]},
  {"tool_calls": [{"name": "mcp", "arguments": "$(q "$call")"}]},
  {"text": "done"}]}
EOS
mkdir -p "$work/home" "$work/ws"
"$PELKARIS_MODEL_SERVER" "$work/script.json" > "$work/url" &
server_pid=$!
i=0
while [ ! -s "$work/url" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
model_url=$(head -n 1 "$work/url")
cat > "$work/home/config.json" <<EOC
{"default_model": "test", "completion_review": false,
 "models": {"test": {"endpoint": "$model_url/v1", "model": "m1", "api": "openai"}},
 "mcpServers": {"conf": {"type": "http", "url": "$url"}}}
EOC
PELKARIS_HOME="$work/home" HOME="$work" PELKARIS_DISABLE_CROSS_SESSION=1 \
  "$PELKARIS_BINARY" run --json --cwd "$work/ws" --text "use the server" > "$work/out.json"
cat "$work/out.json" >&2
