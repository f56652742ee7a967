// Drives `pelkaris acp` with the official ACP client library through the
// agent modes: the session offers every agent definition as a mode, and
// choosing one makes the next turns run as that agent, the conversation kept;
// an agent that asks for a looser approval mode than the session's gets none.
// Usage: node acp_agent_modes.mjs PELKARIS_BINARY WORKSPACE
// Prints one JSON summary line; exits 1 when a check failed.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [bin, cwd] = process.argv.slice(2);
const failures = [];
function check(ok, what, detail) {
  if (!ok) failures.push(detail === undefined ? what : `${what}: ${JSON.stringify(detail)}`);
}
const refused = (p) => p.then(() => null, (e) => e);

const child = spawn(bin, ["acp"], { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const summary = { permissionRequests: 0 };
const app = acp
  .client({ name: "pelkaris-test-host" })
  .onNotification(acp.methods.client.session.update, () => {})
  .onRequest(acp.methods.client.session.requestPermission, () => {
    summary.permissionRequests++;
    return { outcome: { outcome: "cancelled" } };
  });

try {
  await app.connectWith(stream, async (cx) => {
    await cx.request(acp.methods.agent.initialize, { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    const session = await cx.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    const sessionId = session.sessionId;
    const ids = session.modes?.availableModes?.map((m) => m.id) ?? [];
    summary.modes = ids;
    check(session.modes?.currentModeId === "agent", "current mode", session.modes);
    check(
      ids.join(",") === "agent,plan,ask,agent:broken,agent:explore,agent:general,agent:loose,agent:reviewer,agent:shell",
      "modes",
      ids,
    );
    const reviewer = session.modes?.availableModes?.find((m) => m.id === "agent:reviewer");
    check(reviewer?.name === "reviewer" && reviewer?.description === "Reviews code: finds bugs", "reviewer mode", reviewer);

    for (const modeId of ["agent:nobody", "agent:Reviewer", "reviewer"]) {
      const bad = await refused(cx.request(acp.methods.agent.session.setMode, { sessionId, modeId }));
      check(bad && bad.code === -32602, `mode ${modeId} refused`, bad && bad.code);
    }

    // An agent whose set-up fails leaves the session as it was.
    const broken = await refused(cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "agent:broken" }));
    check(broken && broken.code === -32603 && /not configured/.test(broken.message), "broken agent refused", broken);

    const chosen = await cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "agent:reviewer" });
    check(chosen && Object.keys(chosen).length === 0, "set mode answer", chosen);
    const first = await cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "FIRST-PROMPT review the file" }],
    });
    check(first.stopReason === "end_turn", "first turn as the reviewer", first);

    // Back to the plain agent, in plan mode: the reviewer's prompt is gone,
    // the conversation is not.
    await cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "plan" });
    const second = await cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "SECOND-PROMPT and now?" }],
    });
    check(second.stopReason === "end_turn", "second turn", second);

    // The loose agent's "approval: yolo" does not loosen the session's ask
    // mode: its shell call is put to the host, which declines.
    await cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "agent:loose" });
    const loose = await cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "LOOSE-PROMPT touch the marker" }],
    });
    check(loose.stopReason === "end_turn", "turn as the loose agent", loose);
    check(summary.permissionRequests === 1, "the loose agent's call was asked about", summary.permissionRequests);

    const loaded = await cx.request(acp.methods.agent.session.load, { sessionId, cwd, mcpServers: [] });
    check(loaded?.modes?.availableModes?.length === ids.length, "loaded session lists the agents", loaded?.modes);
  });
} catch (e) {
  failures.push(`driver: ${e?.stack ?? e}`);
}
child.stdin.end();
const code = await exited;
check(code === 0, "acp exit code", code);
summary.failures = failures;
console.log(JSON.stringify(summary));
process.exit(failures.length === 0 ? 0 : 1);
