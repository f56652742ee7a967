// Drives `pelkaris acp` with the official ACP client library as editors do:
// setSessionMode sent without waiting for its answer, the prompt right
// behind it. The mode must be the prompt turn's mode: in "ask" mode the
// write the scripted model asks for is refused, so no file appears.
// Usage: node acp_mode_order.mjs PELKARIS_BINARY WORKSPACE ROUNDS
// Prints one JSON summary line; exits 1 when a check failed.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [bin, cwd, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || "10");
const failures = [];
function check(ok, what, detail) {
  if (!ok) failures.push(detail === undefined ? what : `${what}: ${JSON.stringify(detail)}`);
}

const child = spawn(bin, ["acp"], { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const app = acp
  .client({ name: "pelkaris-test-host" })
  .onNotification(acp.methods.client.session.update, () => {})
  .onRequest(acp.methods.client.session.requestPermission, () => ({ outcome: { outcome: "cancelled" } }));

try {
  await app.connectWith(stream, async (cx) => {
    await cx.request(acp.methods.agent.initialize, { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    const { sessionId } = await cx.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    for (let i = 0; i < rounds; i++) {
      const mode = cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "ask" });
      const turn = await cx.request(acp.methods.agent.session.prompt, {
        sessionId,
        prompt: [{ type: "text", text: `round ${i}: write the file` }],
      });
      const set = await mode.then(() => null, (e) => e);
      check(set === null, `round ${i}: mode refused`, set && set.message);
      check(turn.stopReason === "end_turn", `round ${i}: turn`, turn);
      check(!existsSync(join(cwd, `w${i}.txt`)), `round ${i}: the write ran in the mode before`);
      await cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "agent" });
    }
  });
} catch (e) {
  failures.push(`connection: ${e && e.message}`);
}
child.stdin.end();
await exited;
console.log(JSON.stringify({ failures }));
process.exit(failures.length ? 1 : 0);
