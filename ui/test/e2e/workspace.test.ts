import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emptyHub, signedInAuth, signedInReplies, signedOutAuth, updateStatus, workspaceSnapshot } from "../support/records";
import { openPage, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const API = "http://127.0.0.1:47800";

async function workspaceScreen(overrides: Record<string, unknown> = {}, width?: number): Promise<PageBridge> {
  const bridge = await openPage(harness, { replies: signedInReplies(overrides) }, { width });
  await bridge.page.waitForSelector(".workspace-screen.active");
  await bridge.waitForCall("mcp_autostart");
  return bridge;
}

// These tests put action elements into the frame the way a panel renders
// them, so the screen's handler is tested apart from any panel.
async function addElement(bridge: PageBridge, parent: string, html: string): Promise<void> {
  await bridge.page.$eval(parent, (host, markup) => host.insertAdjacentHTML("beforeend", markup), html);
}

const tabs = (bridge: PageBridge) =>
  bridge.page.$$eval(".nav-tabs .nav-tab", (buttons) => buttons.map((b) => `${b.textContent}${b.classList.contains("active") ? "*" : ""}`));
const panel = (bridge: PageBridge) => bridge.page.$eval(".workspace-layout", (layout) => layout.querySelector("aside")?.dataset.panel ?? null);
const modal = (bridge: PageBridge) =>
  bridge.page.$eval(".workspace-screen", (screen) => screen.querySelector<HTMLElement>(".modal-backdrop")?.dataset.modal ?? null);

describe("workspace frame", () => {
  it("toggles the sidebar panels from the tab strip", async () => {
    const bridge = await workspaceScreen();
    expect(await tabs(bridge)).toEqual(["Projects", "Files", "MCP", "Skills"]);
    expect(await panel(bridge)).toBeNull();
    await bridge.page.click(".nav-tab >> text=Files");
    expect([await panel(bridge), (await tabs(bridge))[1]]).toEqual(["files", "Files*"]);
    await bridge.page.click(".nav-tab >> text=Skills");
    expect(await panel(bridge)).toBe("skills");
    await bridge.page.click(".nav-tab >> text=Skills");
    expect(await panel(bridge)).toBeNull();
    const [layout, main] = await bridge.page.$eval(".workspace-layout", (element) => [
      element.getBoundingClientRect().width,
      element.querySelector(".agent-main")!.getBoundingClientRect().width,
    ]);
    expect(layout - main).toBeLessThanOrEqual(8);
    await bridge.page.click(".nav-tab >> text=Projects");
    expect(await bridge.page.$eval(".sidebar-panel", (aside) => aside.getBoundingClientRect().width)).toBe(280);
    await bridge.screenshot("workspace-screen");
  });

  it.each([
    [1400, 320],
    [1200, 280],
    [960, 260],
  ])("at %d px the sidebar is %d px wide", async (width, sidebar) => {
    const bridge = await workspaceScreen({}, width);
    await bridge.page.click(".nav-tab >> text=Projects");
    expect(await bridge.page.$eval(".sidebar-panel", (aside) => aside.getBoundingClientRect().width)).toBe(sidebar);
    if (width < 980) {
      expect(await bridge.page.$eval(".topbar", (bar) => getComputedStyle(bar).flexDirection)).toBe("column");
      await bridge.screenshot("workspace-screen-narrow");
    }
    await bridge.page.context().close();
  });

  it("opens dialogs from the strip and the top bar and closes them only through data-close-modal", async () => {
    const bridge = await workspaceScreen();
    await bridge.page.click(".nav-actions >> text=Connections");
    expect(await modal(bridge)).toBe("connections");
    await addElement(bridge, ".modal-backdrop", '<button data-close-modal="connections">Close</button>');
    await bridge.page.click(".modal-backdrop >> text=Close");
    expect(await modal(bridge)).toBeNull();
    await bridge.page.click(".topbar-actions >> text=Settings");
    expect(await modal(bridge)).toBe("settings");
    await addElement(bridge, ".modal-backdrop", '<section class="modal-panel"><p class="body">Body</p><button data-close-modal="settings"><span class="label">Close</span></button><button data-close-modal="settings" data-action="">Both</button></section>');
    await bridge.page.click(".modal-panel .body");
    await bridge.page.mouse.click(5, 5);
    await bridge.page.click("text=Both");
    expect(await modal(bridge)).toBe("settings");
    await bridge.page.click(".modal-panel .label");
    expect(await modal(bridge)).toBeNull();
  });

  it.each([
    ["open-root", "data-path", "C:\\Users\\dev\\My Game", "open_connect_target", { target: "C:\\Users\\dev\\My Game" }],
    ["reveal-root", "data-path", "D:\\jeux\\été", "open_connect_target", { target: "D:\\jeux\\été" }],
    ["download", "data-project-id", "app/1 2", "download_project", { apiBaseUrl: API, projectId: "app/1 2" }],
    ["launch", "data-project-id", "p-7", "launch_project", { apiBaseUrl: API, projectId: "p-7" }],
    ["continue", "data-project-id", "p-8", "launch_project", { apiBaseUrl: API, projectId: "p-8" }],
  ])("runs %s from a clicked child element", async (action, attribute, value, command, args) => {
    const hub = { ...emptyHub, localProjects: [{ projectId: "p-7", name: "Orbit" }] };
    const bridge = await workspaceScreen({ [command]: { ok: command === "open_connect_target" ? null : hub } });
    await bridge.page.click(".nav-tab >> text=Projects");
    await addElement(bridge, ".sidebar-panel", `<button data-action="${action}" ${attribute}="${encodeURIComponent(value)}"><span class="icon">go</span></button>`);
    const reads = (await bridge.commands("workspace_snapshot")).length;
    await bridge.page.click(".sidebar-panel .icon");
    await bridge.waitForCall(command);
    expect(await bridge.commands(command)).toEqual([{ name: command, args }]);
    if (command !== "open_connect_target") {
      await bridge.waitForCall("workspace_snapshot", reads + 1);
      expect(await bridge.page.evaluate(() => document.querySelector(".workspace-screen") !== null)).toBe(true);
    }
    await bridge.page.context().close();
  });

  it("a failed download changes nothing and shows no notice", async () => {
    const bridge = await workspaceScreen({ download_project: { error: "Failed to download project: 404" } });
    await bridge.page.click(".nav-tab >> text=Projects");
    await addElement(bridge, ".sidebar-panel", '<button data-action="download" data-project-id="x">Get</button>');
    const reads = (await bridge.commands("workspace_snapshot")).length;
    await bridge.page.click("text=Get");
    await bridge.waitForAnswer("download_project");
    expect((await bridge.commands("workspace_snapshot")).length).toBe(reads);
    expect(await bridge.page.$(".notice")).toBeNull();
  });

  it("resends a pending approval with its mode, or denies it", async () => {
    const bridge = await workspaceScreen({ workspace_agent_list_sessions: { ok: [{ sessionId: "s1", title: "Tests" }] } });
    const pending = { sessionId: "s1", history: [] };
    await bridge.setReply("workspace_agent_send_message", {
      ok: { session: pending, assistantMessage: "", approvalRequest: { command: "npm test" }, usage: null },
    });
    await bridge.page.fill("#chatComposer", "run the tests");
    await bridge.page.click(".composer-send-btn");
    await bridge.page.waitForSelector(".approval-box");
    // every reply asks for approval again, so each resend carries its mode and the pending prompt
    await bridge.page.click("text=Allow Once");
    await bridge.waitForCall("workspace_agent_send_message", 2);
    const first = (await bridge.commands("workspace_agent_send_message"))[1].args;
    expect(first).toMatchObject({ approvalMode: "once", message: "run the tests", sessionId: "s1", cwd: "C:\\work\\game" });
    await bridge.setReply("workspace_update_settings", { ok: {} });
    await bridge.waitForAnswer("workspace_agent_send_message", 2);
    await bridge.page.click("text=Always Allow");
    await bridge.waitForCall("workspace_agent_send_message", 3);
    expect(await bridge.commands("workspace_update_settings")).toEqual([{ name: "workspace_update_settings", args: { globalApproveAll: true } }]);
    expect((await bridge.commands("workspace_agent_send_message"))[2].args).toMatchObject({ approvalMode: "always", message: "run the tests", sessionId: "s1" });
    await bridge.waitForAnswer("workspace_agent_send_message", 3);
    await bridge.page.click("text=Allow for Session");
    await bridge.waitForCall("workspace_agent_send_message", 4);
    expect((await bridge.commands("workspace_agent_send_message"))[3].args).toMatchObject({ approvalMode: "session", message: "run the tests" });
    await bridge.waitForAnswer("workspace_agent_send_message", 4);
    await bridge.page.click("text=Deny");
    expect(await bridge.page.locator(".approval-box").count()).toBe(0);
  });
});

describe("top bar", () => {
  it.each([
    ["no root", workspaceSnapshot(null), "Attach a local root", true],
    ["a root without preview record", workspaceSnapshot("C:\\w", { preview: null }), "Project ready", false],
    ["a starting preview", workspaceSnapshot("C:\\w", { preview: { running: true, ready: false } }), "Preview starting", false],
    ["a live preview", workspaceSnapshot("C:\\w", { preview: { running: true, ready: true } }), "Preview live", false],
  ])("status pill with %s", async (_name, workspace, text, muted) => {
    const bridge = await workspaceScreen({ workspace_snapshot: { ok: workspace } });
    const pill = bridge.page.locator(".topbar-center .status-pill");
    await expect.poll(() => pill.textContent()).toBe(text);
    expect(await pill.getAttribute("class")).toBe(muted ? "status-pill compact muted" : "status-pill compact");
    await bridge.page.context().close();
  });

  it.each([
    ["available", true, true],
    ["downloading", true, false],
    ["installing", true, false],
    ["up_to_date", false, false],
  ])("update button with status %s and updateAvailable %s shows: %s", async (status, available, shows) => {
    const bridge = await workspaceScreen({ desktop_update_check: { ok: updateStatus(status, { updateAvailable: available }) } });
    expect(await bridge.page.locator("text=Update Available").count()).toBe(shows ? 1 : 0);
    await bridge.page.context().close();
  });

  it("installs the update, refreshes, and signs out", async () => {
    const bridge = await workspaceScreen({
      auth_status: { ok: { ...signedInAuth, email: null } },
      desktop_update_check: { ok: updateStatus("available", { updateAvailable: true }) },
      desktop_update_install: { ok: updateStatus("downloading", { updateAvailable: true }) },
    });
    expect(await bridge.page.textContent(".user-pill")).toBe("Signed in");
    await bridge.page.click("text=Update Available");
    await bridge.waitForCall("desktop_update_install");
    await bridge.page.waitForSelector("text=Update Available", { state: "detached" });
    await bridge.page.click(".topbar-actions >> text=Refresh");
    await bridge.waitForCall("project_hub_snapshot", 2);
    await bridge.setReply("disconnect_device_local", { error: "not paired" });
    await bridge.setReply("auth_sign_out", { ok: signedOutAuth });
    await bridge.page.click("text=Sign out");
    await bridge.page.waitForSelector(".login-screen.active");
  });
});

describe("dropping a folder", () => {
  async function drop(bridge: PageBridge, paths: (string | null)[]): Promise<void> {
    await bridge.page.$eval(".workspace-screen", (screen, list) => {
      const transfer = new DataTransfer();
      for (const path of list) {
        const file = new File(["x"], "item");
        if (path !== null) Object.defineProperty(file, "path", { value: path });
        transfer.items.add(file);
      }
      // items.add copies the File; give the copies their paths again
      [...transfer.files].forEach((file, index) => {
        if (list[index] !== null) Object.defineProperty(file, "path", { value: list[index] });
      });
      const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
      screen.dispatchEvent(over);
      (window as unknown as { overAccepted: boolean }).overAccepted = over.defaultPrevented;
      screen.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, paths);
  }

  it("attaches the first item with a path, then reads the workspace again", async () => {
    const bridge = await workspaceScreen({ workspace_set_active_root: { ok: workspaceSnapshot("D:\\games\\orbit") } });
    const reads = (await bridge.commands("workspace_snapshot")).length;
    await drop(bridge, [null, "  ", "D:\\games\\orbit", "E:\\other"]);
    await bridge.waitForCall("workspace_set_active_root");
    expect(await bridge.page.evaluate(() => (window as unknown as { overAccepted: boolean }).overAccepted)).toBe(true);
    expect(await bridge.commands("workspace_set_active_root")).toEqual([{ name: "workspace_set_active_root", args: { path: "D:\\games\\orbit" } }]);
    await bridge.waitForCall("workspace_snapshot", reads + 1);
  });

  it("a refused folder leaves the root as it was, without a notice", async () => {
    const bridge = await workspaceScreen({ workspace_set_active_root: { error: "Project folder was not found on this machine" } });
    const reads = (await bridge.commands("workspace_snapshot")).length;
    await drop(bridge, ["C:\\gone"]);
    await bridge.waitForAnswer("workspace_set_active_root");
    expect((await bridge.commands("workspace_snapshot")).length).toBe(reads);
    expect(await bridge.page.$(".notice")).toBeNull();
  });

  it("items without a path attach nothing", async () => {
    const bridge = await workspaceScreen();
    // the handler decides at once: a command would be recorded by the time the drop returns
    await drop(bridge, [null, ""]);
    expect(await bridge.commands("workspace_set_active_root")).toEqual([]);
  });
});
