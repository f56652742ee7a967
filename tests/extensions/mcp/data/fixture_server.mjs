// A small MCP server over stdio for the client tests, with the habits real
// servers have: line or header framing, string ids, notifications and its
// own requests in the middle of an exchange, tool errors, exiting early and
// never answering.
//   node fixture_server.mjs [--headers] [--string-ids] [--silent] [--notify]
//                           [--ping] [--exit-after=N]
import process from "node:process";

const flags = new Set(process.argv.slice(2).filter((a) => !a.includes("=")));
const exitAfter = Number((process.argv.find((a) => a.startsWith("--exit-after=")) || "=0").split("=")[1]);
let answered = 0;
let waitingPing = null;

function send(msg) {
  const body = JSON.stringify(msg);
  if (flags.has("--headers")) process.stdout.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  else process.stdout.write(body + "\n");
}

const tinyPng =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

function result(req) {
  switch (req.method) {
    case "initialize":
      return { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fixture", version: "1" } };
    case "tools/list":
      return {
        tools: [
          { name: "echo", description: "Echo the text back", inputSchema: { type: "object" }, annotations: { readOnlyHint: true } },
          { name: "fail", description: "Always fails", inputSchema: { type: "object" } },
          { name: "image", description: "A tiny picture", inputSchema: { type: "object" } },
          { name: "env", description: "The value of FIXTURE_VAR", inputSchema: { type: "object" } },
        ],
      };
    case "tools/call": {
      const { name, arguments: args } = req.params;
      if (name === "echo") return { content: [{ type: "text", text: String(args.text ?? "") }] };
      if (name === "fail") return { content: [{ type: "text", text: "it broke" }], isError: true };
      if (name === "image") return { content: [{ type: "image", data: tinyPng, mimeType: "image/png" }] };
      if (name === "env") return { content: [{ type: "text", text: `[${process.env.FIXTURE_VAR ?? ""}]` }] };
      return null;
    }
    default:
      return null;
  }
}

function answer(req) {
  if (flags.has("--silent")) return;
  if (flags.has("--notify")) send({ jsonrpc: "2.0", method: "notifications/progress", params: { progress: 1 } });
  const id = flags.has("--string-ids") ? String(req.id) : req.id;
  const r = result(req);
  if (r === null) send({ jsonrpc: "2.0", id, error: { code: -32601, message: `no such method ${req.method}` } });
  else send({ jsonrpc: "2.0", id, result: r });
  answered++;
  if (exitAfter > 0 && answered >= exitAfter) process.exit(0);
}

function handle(msg) {
  if (msg.method === undefined) {
    // Our ping was answered: its id is 1, like the client's first request.
    if (waitingPing && msg.id === 1) {
      const req = waitingPing;
      waitingPing = null;
      if (msg.error || !msg.result) {
        send({ jsonrpc: "2.0", id: req.id, error: { code: -1, message: "ping was not answered with a result" } });
        return;
      }
      answer(req);
    }
    return;
  }
  if (msg.id === undefined) return;  // a notification
  if (flags.has("--ping") && msg.method === "tools/list") {
    waitingPing = msg;
    send({ jsonrpc: "2.0", id: 1, method: "ping" });
    return;
  }
  answer(msg);
}

let buf = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  buf += chunk;
  let nl;
  while ((nl = buf.indexOf("\n")) >= 0) {
    const line = buf.slice(0, nl).trim();
    buf = buf.slice(nl + 1);
    if (!line) continue;
    try {
      handle(JSON.parse(line));
    } catch {
      // Not ours to judge: real servers log and go on.
    }
  }
});
process.stdin.on("end", () => process.exit(0));
