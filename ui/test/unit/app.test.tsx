import { render } from "preact";
import { describe, expect, it, vi } from "vitest";
import { App, onDesktopUpdate, onTrayHidden, runStartup } from "../../src/App";
import { isBridgeBlocked, state, updateState } from "../../src/state";
import { bridge } from "../support/unit-setup";
import { bridgeStatus, signedInReplies, signedOutAuth, updateStatus } from "../support/records";

const EVENTS = [
  "brelna://auth-updated",
  "brelna://workspace-updated",
  "brelna://desktop-update",
  "brelna://tray-hidden",
  "brelna://bridge-updated",
];

function script(overrides: Record<string, unknown> = {}) {
  for (const [name, reply] of Object.entries(signedInReplies(overrides))) bridge.setReply(name, reply as never);
}

describe("start-up", () => {
  it("subscribes to five events, then reads bridge, update, check and session in order", async () => {
    script();
    await runStartup();
    const names = bridge.calls.map((call) => (call.name === "listen" ? `listen ${call.args?.event}` : call.name));
    expect(names.slice(0, 9)).toEqual([
      ...EVENTS.map((event) => `listen ${event}`),
      "bridge_status", "desktop_update_status", "desktop_update_check", "auth_status",
    ]);
    expect(bridge.calls.find((call) => call.name === "desktop_update_check")?.args).toEqual({
      apiBaseUrl: "http://127.0.0.1:47800", installIfAvailable: true,
    });
    expect(state.value.auth?.hasSession).toBe(true);
  });

  it.each([
    ["a failed subscription", { listenErrors: { "brelna://tray-hidden": "listen refused" } }, {}, "listen refused", 3],
    ["a failed hub read", {}, { project_hub_snapshot: { error: "HTTP 502" } }, "HTTP 502", 5],
  ])("%s stops the sequence with the start-failure record", async (_name, extra, overrides, text, listeners) => {
    bridge.reset(extra);
    script(overrides);
    await runStartup();
    expect(state.value.auth).toEqual({ hasSession: false, loginStatus: text, callbackUrl: "", callbackReady: false });
    expect(EVENTS.filter((event) => bridge.listenerCount(event) > 0).length).toBe(listeners);
  });

  it("a start that fails after the session was read says why on the sign-in screen", async () => {
    script({ project_hub_snapshot: { error: "HTTP 502 Bad Gateway: hub down" } });
    await runStartup();
    const host = document.createElement("div");
    render(<App />, host);
    const line = host.querySelector(".login-screen .status-line");
    expect(line?.textContent).toBe("HTTP 502 Bad Gateway: hub down");
    expect(line?.classList.contains("error")).toBe(true);
    expect(host.querySelector(".login-screen .mode-btn.active")?.textContent).toBe("Password");

    updateState({ auth: signedOutAuth as never });
    render(<App />, host);
    expect(host.querySelector(".login-screen .status-line")?.textContent).toBe("Sign in to get started.");
    expect(host.querySelector(".login-screen .status-line")?.classList.contains("error")).toBe(false);
    render(null, host);
  });

  it("bridge_status failing at start leaves the bridge unknown", async () => {
    script({ bridge_status: { error: "probe" }, auth_status: { ok: signedOutAuth } });
    await runStartup();
    expect(state.value.bridge).toBeNull();
    expect(isBridgeBlocked(state.value.bridge)).toBe(false);
  });

  it("events re-read what they announce", async () => {
    script({ auth_status: { ok: signedOutAuth } });
    await runStartup();
    bridge.calls.length = 0;
    bridge.setReply("bridge_status", { ok: bridgeStatus("needs_setup") });
    bridge.emit("brelna://bridge-updated", { ignored: true });
    await vi.waitFor(() => expect(state.value.bridge?.setupState).toBe("needs_setup"));
    bridge.emit("brelna://auth-updated", null);
    await vi.waitFor(() => expect(bridge.calls.map((call) => call.name)).toEqual(["bridge_status", "auth_status", "bridge_status"]));
  });
});

describe("event handlers", () => {
  it("announces an install once and stores every status", () => {
    onDesktopUpdate(updateStatus("installing"));
    expect(state.value.notice).toEqual({ type: "success", text: "Applying the latest update. The app may close to finish installation." });
    updateState({ notice: null });
    onDesktopUpdate(updateStatus("installing", { downloadedBytes: 5 }));
    expect(state.value.notice).toBeNull();
    expect(state.value.desktopUpdate?.downloadedBytes).toBe(5);
  });

  it.each([
    [null, null],
    ["", null],
    ["Didazur update check failed: offline", "Didazur update check failed: offline"],
  ])("an error status with lastError %j", (lastError, text) => {
    onDesktopUpdate(updateStatus("error", { lastError }));
    expect(state.value.desktopUpdate?.status).toBe("error");
    expect(state.value.notice?.text ?? null).toBe(text);
  });

  it.each([[null], ["installing"], [[1, 2]]])("ignores the payload %j", (payload) => {
    updateState({ desktopUpdate: updateStatus("idle") });
    onDesktopUpdate(payload);
    expect(state.value.desktopUpdate?.status).toBe("idle");
  });

  it.each([
    [{ message: "Still here." }, "Still here."],
    [{ message: "" }, "Didazur is still running in the tray."],
    ["Hidden to the tray.", "Hidden to the tray."],
    [null, "Didazur is still running in the tray."],
    [{ message: 5 }, "Didazur is still running in the tray."],
  ])("tray-hidden %j", (payload, text) => {
    onTrayHidden(payload);
    expect(state.value.notice).toEqual({ type: "success", text });
  });
});

describe("screen selection", () => {
  function screenOf(): string | undefined {
    const host = document.createElement("div");
    script({ auth_status: { ok: signedOutAuth } });
    render(<App />, host);
    const section = host.querySelector(".app-shell > section.screen.active");
    const found = section?.className.split(" ").find((name) => name.endsWith("-screen"));
    render(null, host);
    return found;
  }

  it.each([
    ["needs_setup", true, "bridge-setup-screen"],
    ["needs_permission", true, "bridge-setup-screen"],
    ["restart_required", false, "bridge-setup-screen"],
    ["setup_failed", true, "bridge-setup-screen"],
    ["checking_system", true, "workspace-screen"],
    ["configuring_runtime", false, "login-screen"],
    ["degraded", true, "workspace-screen"],
    ["ready", false, "login-screen"],
  ])("%s with session %s shows %s", (setupState, hasSession, screen) => {
    updateState({ bridge: bridgeStatus(setupState) as never, auth: { ...signedOutAuth, hasSession } });
    expect(screenOf()).toBe(screen);
  });

  it("shows the notice toast on any screen with its type as a class", () => {
    const host = document.createElement("div");
    script({ auth_status: { ok: signedOutAuth } });
    updateState({ notice: { type: "warn", text: "<b>careful</b>" } });
    render(<App />, host);
    const notice = host.querySelector(".app-shell > .notice");
    expect(notice?.className).toBe("notice warn");
    expect(notice?.textContent).toBe("<b>careful</b>");
    updateState({ notice: { type: "error", text: "" } });
    render(<App />, host);
    expect(host.querySelector(".notice")).toBeNull();
  });
});
