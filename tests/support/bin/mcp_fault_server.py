#!/usr/bin/env python3
"""An MCP server over stdio that misbehaves on purpose, one tool per fault:

  hang       never answers the call
  surrogate  answers with a text holding a lone surrogate escape, as
             json.dumps writes for a file name that is not valid UTF-8
  huge       answers with 20 MiB of text in one frame
  big        answers with 3,000,000 bytes of text (under the frame limit)
  sized      answers with as many bytes of text as its "bytes" argument asks
  bigerror   answers with an error whose message is 3,000,000 bytes
  nan        answers with a frame holding NaN (not JSON)
  deep       answers with a result nested 100,000 deep
  add        adds a and b (the well-behaved one)

Its tools/list comes in pages of two tools (nextCursor), and the tools carry
input schemas of several shapes. With --repeat-cursor every page names the
same cursor again. Usage: mcp_fault_server.py [--repeat-cursor]
"""
import json
import sys

TOOLS = [
    {"name": "add", "description": "Add two numbers",
     "inputSchema": {"type": "object", "required": ["a", "b"],
                     "properties": {"a": {"type": "number"}, "b": {"type": "number"},
                                    "note": {"type": "string"}}}},
    {"name": "hang", "description": "Never answers", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "surrogate", "description": "A file name that is not UTF-8",
     "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}},
    {"name": "huge", "description": "Twenty mebibytes of text"},
    {"name": "big", "description": "Three million bytes of text",
     "inputSchema": {"type": "object", "properties": {
         "opts": {"type": "object", "properties": {"depth": {"type": "integer"}, "mode": {"enum": ["a", "b"]}}},
         "tags": {"type": "array", "items": {"type": "string"}}}}},
]
PAGE = 2
REPEAT_CURSOR = "--repeat-cursor" in sys.argv[1:]


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def answer(req, result):
    send({"jsonrpc": "2.0", "id": req["id"], "result": result})


def text(value):
    return {"content": [{"type": "text", "text": value}]}


for line in sys.stdin:
    try:
        req = json.loads(line)
    except ValueError:
        continue
    method = req.get("method")
    if "id" not in req:
        continue
    if method == "initialize":
        answer(req, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                     "serverInfo": {"name": "fault", "version": "1"}})
    elif method == "tools/list":
        if REPEAT_CURSOR:
            answer(req, {"tools": TOOLS[:PAGE], "nextCursor": "again"})
            continue
        start = int((req.get("params") or {}).get("cursor") or 0)
        result = {"tools": TOOLS[start:start + PAGE]}
        if start + PAGE < len(TOOLS):
            result["nextCursor"] = str(start + PAGE)
        answer(req, result)
    elif method == "tools/call":
        params = req.get("params") or {}
        name = params.get("name")
        args = params.get("arguments") or {}
        if name == "hang":
            continue
        if name == "add":
            answer(req, text(str(args.get("a", 0) + args.get("b", 0))))
        elif name == "surrogate":
            # os.fsdecode turns byte 0xff of a file name into U+DCFF; dumping
            # it writes the escape of half a surrogate pair.
            answer(req, text("found report-\udcff.txt"))
        elif name == "huge":
            answer(req, text("x" * (20 << 20)))
        elif name == "sized":
            answer(req, text("y" * int(args.get("bytes", 0))))
        elif name == "bigerror":
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32000, "message": "E" * 3000000}})
        elif name == "nan":
            sys.stdout.write('{"jsonrpc": "2.0", "id": %s, "result": {"value": NaN}}\n' % json.dumps(req["id"]))
            sys.stdout.flush()
        elif name == "deep":
            sys.stdout.write('{"jsonrpc": "2.0", "id": %s, "result": %s%s}\n'
                             % (json.dumps(req["id"]), "[" * 100000, "]" * 100000))
            sys.stdout.flush()
        elif name == "big":
            answer(req, text("".join("line %07d of a long answer\n" % i for i in range(3000000 // 27 + 1))))
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32602, "message": "unknown tool"}})
    else:
        send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "method not found"}})
