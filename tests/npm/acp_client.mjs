// Drives `pelkaris acp` with the official ACP client library, as an editor
// would: initialize, a new session, a prompt whose tool call needs the
// host's approval, a prompt cancelled mid-turn, and the session loaded back.
// Usage: node acp_client.mjs PELKARIS_BINARY WORKSPACE
// Prints one JSON summary line; exits 1 on the first failed check.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [bin, cwd] = process.argv.slice(2);
const failures = [];
function check(ok, what, detail) {
  if (!ok) failures.push(detail === undefined ? what : `${what}: ${JSON.stringify(detail)}`);
}

const child = spawn(bin, ["acp", "--approval", "ask"], { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

const updates = [];
const waiters = [];
const permissions = [];
function onUpdate(params) {
  updates.push(params);
  for (const w of waiters.splice(0)) w();
}
function nextUpdate(pred, ms = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no matching update")), ms);
    const test = () => {
      const hit = updates.find(pred);
      if (hit) {
        clearTimeout(timer);
        resolve(hit);
      } else {
        waiters.push(test);
      }
    };
    test();
  });
}

const app = acp
  .client({ name: "pelkaris-test-host" })
  .onNotification(acp.methods.client.session.update, ({ params }) => onUpdate(params))
  .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
    permissions.push(params);
    return { outcome: { outcome: "selected", optionId: params.options[0].optionId } };
  });

const summary = {};
try {
  await app.connectWith(stream, async (cx) => {
    const init = await cx.request(acp.methods.agent.initialize, {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: {},
    });
    check(init.protocolVersion === 1, "protocol version", init.protocolVersion);
    check(init.agentCapabilities?.loadSession === true, "loadSession", init.agentCapabilities);
    check(init.agentCapabilities?.promptCapabilities?.image === true, "image prompts", init.agentCapabilities);
    check(Array.isArray(init.authMethods) && init.authMethods.length === 0, "authMethods", init.authMethods);

    const bad = await cx.request(acp.methods.agent.session.new, { cwd: "relative/dir", mcpServers: [] }).then(
      () => null,
      (e) => e,
    );
    check(bad && bad.code === -32602, "relative cwd refused", bad && bad.code);

    const session = await cx.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    const sessionId = session.sessionId;
    check(typeof sessionId === "string" && sessionId.length > 0, "session id", session);
    check(session.modes?.currentModeId === "agent", "current mode", session.modes);
    // The work modes, then the agent definitions (here the built-in ones).
    check(session.modes?.availableModes?.map((m) => m.id).join(",") ===
          "agent,plan,ask,agent:explore,agent:general,agent:shell", "modes", session.modes);

    // A tool call that writes needs the host's approval in "ask" mode.
    const first = await cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "make the marker file" }],
    });
    check(first.stopReason === "end_turn", "first stop reason", first);
    check(permissions.length === 1, "one permission request", permissions.length);
    check(permissions[0]?.options?.map((o) => o.kind).join(",") === "allow_once,allow_always,reject_once",
          "permission options", permissions[0]?.options);
    check(existsSync(join(cwd, "marker.txt")), "the approved command ran");
    const kinds = updates.map((u) => u.update.sessionUpdate);
    check(kinds.includes("tool_call"), "tool_call update", kinds);
    const done = updates.find((u) => u.update.sessionUpdate === "tool_call_update" && u.update.status === "completed");
    check(done !== undefined, "completed tool call", kinds);
    check(updates.find((u) => u.update.sessionUpdate === "tool_call")?.update.kind === "execute", "tool kind");
    const text = updates
      .filter((u) => u.update.sessionUpdate === "agent_message_chunk")
      .map((u) => u.update.content.text)
      .join("");
    check(text === "The marker is there.", "streamed answer", text);

    // A second prompt while one runs is refused; cancel ends the running one.
    updates.length = 0;
    const running = cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "think forever" }],
    });
    await nextUpdate((u) => u.update.sessionUpdate === "agent_message_chunk");
    const busy = await cx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: "me too" }],
    }).then(() => null, (e) => e);
    check(busy && busy.code === -32602, "busy session refuses a second prompt", busy && busy.code);
    // Loading a session that runs a turn must not close it under that turn.
    const reload = await cx.request(acp.methods.agent.session.load, { sessionId, cwd, mcpServers: [] }).then(
      () => null,
      (e) => e,
    );
    check(reload && reload.code === -32602, "busy session is not reloaded", reload && reload.code);
    await cx.notify(acp.methods.agent.session.cancel, { sessionId });
    const second = await running;
    check(second.stopReason === "cancelled", "cancelled stop reason", second);

    const mode = await cx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "Plan" }).then(
      () => null,
      (e) => e,
    );
    check(mode && mode.code === -32602, "mode ids are exact", mode && mode.code);

    // Loading the session replays its conversation.
    updates.length = 0;
    const loaded = await cx.request(acp.methods.agent.session.load, { sessionId, cwd, mcpServers: [] });
    check(loaded?.modes?.currentModeId === "agent", "loaded modes", loaded);
    const replay = updates.map((u) => [u.update.sessionUpdate, u.update.content?.text]);
    check(replay.some(([k, t]) => k === "user_message_chunk" && t === "make the marker file"), "replayed prompt", replay);
    check(replay.some(([k, t]) => k === "agent_message_chunk" && t === "The marker is there."), "replayed answer", replay);
    summary.sessionId = sessionId;
    summary.updates = kinds;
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
