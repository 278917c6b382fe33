import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeStatus, signedInReplies, signedOutAuth } from "../support/records";
import { openPage, startHarness, type Harness } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const screenClass = async (bridge: Awaited<ReturnType<typeof openPage>>) => {
  await bridge.page.waitForSelector(".app-shell > section.screen.active");
  return bridge.page.$eval(".app-shell > section.screen.active", (section) =>
    [...section.classList].find((name) => name.endsWith("-screen")),
  );
};

describe("start-up in the browser", () => {
  it("runs the start sequence once, in order, under the page's content security policy", async () => {
    const bridge = await openPage(harness, { replies: signedInReplies() });
    const violations: string[] = [];
    await bridge.page.exposeFunction("reportViolation", (text: string) => violations.push(text));
    await bridge.page.evaluate(() =>
      document.addEventListener("securitypolicyviolation", (event) =>
        (window as unknown as { reportViolation(text: string): void }).reportViolation(`${event.violatedDirective} ${event.blockedURI}`),
      ),
    );
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.waitForCall("mcp_autostart");
    const calls = await bridge.calls();
    expect(calls.map((call) => (call.name === "listen" ? `listen ${call.args?.event}` : call.name)).slice(0, 14)).toEqual([
      "listen brelna://auth-updated",
      "listen brelna://workspace-updated",
      "listen brelna://desktop-update",
      "listen brelna://tray-hidden",
      "listen brelna://bridge-updated",
      "bridge_status",
      "desktop_update_status",
      "desktop_update_check",
      "auth_status",
      "bridge_status",
      "project_hub_snapshot",
      "workspace_snapshot",
      "workspace_agent_list_sessions",
      "mcp_snapshot",
    ]);
    expect(bridge.errors).toEqual([]);
    expect(violations.filter((text) => !text.includes("127.0.0.1:4780"))).toEqual([]);
    const requested = harness.server.requests;
    expect(requested.some((path) => /^\/assets\/index-[\w-]+\.js$/.test(path))).toBe(true);
    expect(requested.some((path) => /^\/assets\/index-[\w-]+\.css$/.test(path))).toBe(true);
  });

  it("renders nothing without the shell's script API", async () => {
    const bridge = await openPage(harness, {}, { withoutBridge: true });
    await bridge.page.waitForFunction(() => document.readyState === "complete");
    await expect.poll(() => bridge.errors.join("\n")).toMatch(/shell runtime is unavailable/);
    expect(await bridge.page.$eval("#root", (root) => root.innerHTML)).toBe("");
  });

  const selection: [string, boolean, string][] = [
    ["needs_setup", false, "bridge-setup-screen"],
    ["needs_permission", true, "bridge-setup-screen"],
    ["restart_required", true, "bridge-setup-screen"],
    ["setup_failed", false, "bridge-setup-screen"],
    ["checking_system", true, "workspace-screen"],
    ["configuring_runtime", false, "login-screen"],
    ["degraded", false, "login-screen"],
    ["ready", true, "workspace-screen"],
  ];
  it.each(selection)("readiness %s with session %s shows the %s", async (setupState, hasSession, screen) => {
    const replies = signedInReplies({
      bridge_status: { ok: bridgeStatus(setupState) },
      ...(hasSession ? {} : { auth_status: { ok: signedOutAuth } }),
    });
    const bridge = await openPage(harness, { replies });
    await bridge.waitForCall("auth_status");
    await bridge.page.waitForFunction(() => document.querySelector(".app-shell > section.screen.active"));
    if (hasSession && screen === "workspace-screen") await bridge.page.waitForSelector(".workspace-screen.active");
    expect(await screenClass(bridge)).toBe(screen);
    await bridge.page.context().close();
  });

  it("moves between screens as later reads change the record", async () => {
    const bridge = await openPage(harness, { replies: signedInReplies({ bridge_status: { ok: bridgeStatus("ready") } }) });
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.setReply("bridge_status", { ok: bridgeStatus("restart_required") });
    await bridge.emit("brelna://bridge-updated", null);
    await bridge.page.waitForSelector(".bridge-setup-screen.active");
    await bridge.setReply("bridge_status", { error: "probe failed" });
    await bridge.emit("brelna://bridge-updated", null);
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.setReply("auth_status", { ok: signedOutAuth });
    await bridge.emit("brelna://auth-updated", signedOutAuth);
    await bridge.page.waitForSelector(".login-screen.active");
  });

  it("a failed hub read at start shows sign-in; the next auth event brings the workspace back", async () => {
    const bridge = await openPage(harness, {
      replies: signedInReplies({ project_hub_snapshot: [{ error: "HTTP 503" }, { ok: { projectsRoot: "", localProjects: [], cloudProjects: [], activeProject: null } }] }),
    });
    await bridge.page.waitForSelector(".login-screen.active");
    await bridge.waitForCall("project_hub_snapshot");
    await bridge.emit("brelna://auth-updated", null);
    await bridge.page.waitForSelector(".workspace-screen.active");
  });

  it("shows tray and update notices over any screen", async () => {
    const bridge = await openPage(harness, { replies: signedInReplies({ auth_status: { ok: signedOutAuth } }) });
    await bridge.page.waitForSelector(".login-screen.active");
    await bridge.emit("brelna://tray-hidden", { message: "" });
    await bridge.page.waitForSelector(".notice.success");
    expect(await bridge.page.textContent(".notice")).toBe("Didazur is still running in the tray.");
    await bridge.emit("brelna://desktop-update", { status: "error", lastError: "Didazur update check failed: offline" });
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.page.textContent(".notice")).toBe("Didazur update check failed: offline");
  });
});
