import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeStatus, signedInReplies, signedOutAuth } from "../support/records";
import { openPage, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

async function setupScreen(status: ReturnType<typeof bridgeStatus>): Promise<PageBridge> {
  const bridge = await openPage(harness, { replies: signedInReplies({ bridge_status: { ok: status }, auth_status: { ok: signedOutAuth } }) });
  await bridge.page.waitForSelector(".bridge-setup-screen.active");
  return bridge;
}

interface Shown {
  title: string;
  note: string | null;
  hint: string | null;
  steps: string[];
  values: string[];
  details: string[];
}

async function shown(bridge: PageBridge): Promise<Shown> {
  return bridge.page.$eval(".bridge-setup-screen", (screen) => {
    const text = (selector: string) => screen.querySelector(selector)?.textContent ?? null;
    return {
      title: text("h1") ?? "",
      note: text(".bridge-action-note"),
      hint: text(".bridge-hint"),
      steps: [...screen.querySelectorAll(".bridge-wizard-step")].map(
        (step) => `${step.className.replace("bridge-wizard-step ", "")}:${step.querySelector(".bridge-wizard-step-state")?.textContent}`,
      ),
      values: [...screen.querySelectorAll(".health-row")].map(
        (row) => `${row.querySelector(".status-dot")?.className}|${row.querySelector(".health-value")?.className}|${row.querySelector(".health-value")?.textContent}`,
      ),
      details: [...screen.querySelectorAll(".bridge-detail-text")].map((p) => `${p.className}|${p.textContent}`),
    };
  });
}

describe("sandbox setup screen", () => {
  it.each([
    ["needs_setup", "Local Sandbox Setup Required", "Enable Hardware Virtualization"],
    ["needs_permission", "Permission Required", "Run as Administrator"],
    ["restart_required", "Restart Required", null],
    ["setup_failed", "Setup Not Supported", null],
  ])("%s shows its blocker", async (setupState, title, note) => {
    const bridge = await setupScreen(bridgeStatus(setupState, { virtualizationStatus: "disabled", wslStatus: "missing" }));
    const view = await shown(bridge);
    expect([view.title, view.note]).toEqual([title, note]);
    if (setupState === "needs_setup") await bridge.screenshot("setup-screen");
    await bridge.page.context().close();
  });

  it("virtualization unsupported and WSL error: dim dots, failed steps, no value class", async () => {
    const bridge = await setupScreen(
      bridgeStatus("setup_failed", { virtualizationStatus: "unsupported", wslStatus: "error" }, { runtimeReachability: "unknown" }),
    );
    expect(await shown(bridge)).toMatchObject({
      steps: ["done:Done", "failed:Needs attention", "failed:Needs attention", "pending:Pending"],
      values: ["status-dot dim|health-value|Not Supported", "status-dot dim|health-value|Error", "status-dot dim|health-value|Pending"],
      hint: null,
    });
  });

  it("a runtime error: step 4 needs attention yet is where setup resumes; equal details show once", async () => {
    const bridge = await setupScreen(
      bridgeStatus(
        "needs_permission",
        { virtualizationStatus: "enabled", wslStatus: "ready", virtualizationDetail: "Hyper-V on", wslDetail: "Hyper-V on" },
        { runtimeReachability: "error", lastRuntimeError: "relay <refused>" },
      ),
    );
    expect(await shown(bridge)).toEqual({
      title: "Permission Required",
      note: "Run as Administrator",
      hint: "Resuming at step 4 of 4.",
      steps: ["done:Done", "done:Done", "done:Done", "failed:Needs attention"],
      values: [
        "status-dot green|health-value good|Enabled",
        "status-dot green|health-value good|Ready",
        "status-dot red|health-value bad|Error",
      ],
      details: ["bridge-detail-text|Hyper-V on", "bridge-detail-text error-text|relay <refused>"],
    });
    await bridge.screenshot("setup-screen-runtime");
  });

  it("an unreachable runtime is the current step", async () => {
    const bridge = await setupScreen(bridgeStatus("needs_permission", { wslDetail: "Ubuntu ok" }, { runtimeReachability: "unreachable" }));
    const view = await shown(bridge);
    expect(view.steps[3]).toBe("active:In progress");
    expect(view.hint).toBe("Resuming at step 4 of 4.");
    expect(view.details).toEqual(["bridge-detail-text|Ubuntu ok"]);
  });

  it("Check Again probes again and leaves the screen when the sandbox is ready", async () => {
    const bridge = await setupScreen(bridgeStatus("needs_setup", { virtualizationStatus: "disabled" }));
    await bridge.setReply("bridge_refresh_readiness", [{ hold: true }, { ok: bridgeStatus("ready") }]);
    await bridge.page.click("text=Check Again");
    await bridge.waitForCall("bridge_refresh_readiness");
    expect(await bridge.page.isEnabled("text=Check Again")).toBe(true);
    await bridge.page.click("text=Check Again");
    await bridge.page.waitForSelector(".login-screen.active");
    await bridge.release("bridge_refresh_readiness", { ok: bridgeStatus("restart_required") });
    await bridge.page.waitForSelector(".bridge-setup-screen.active");
    expect((await shown(bridge)).title).toBe("Restart Required");
  });

  it("a failed re-check unblocks", async () => {
    const bridge = await setupScreen(bridgeStatus("restart_required"));
    await bridge.setReply("bridge_refresh_readiness", { error: "powershell.exe cannot be started" });
    await bridge.page.click("text=Check Again");
    await bridge.page.waitForSelector(".login-screen.active");
  });
});
