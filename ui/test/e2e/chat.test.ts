import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { agentReply, agentRuntime, signedInReplies, workspaceSnapshot } from "../support/records";
import { openPage as openPageWith, openWorkspace, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const API = "http://127.0.0.1:47800";
const ROOT = "C:/work/game";

async function chat(overrides: Record<string, unknown> = {}): Promise<PageBridge> {
  return openWorkspace(harness, signedInReplies({ workspace_snapshot: { ok: workspaceSnapshot(ROOT) }, ...overrides }));
}

const sent = async (bridge: PageBridge) => (await bridge.commands("workspace_agent_send_message")).map((call) => call.args);
const chips = (bridge: PageBridge) =>
  bridge.page.$$eval(".attachment-chip", (elements) => elements.map((chip) => `${chip.querySelector(".attachment-chip-name")?.textContent}@${chip.getAttribute("title")}`));

// Files dropped from the desktop reach the page as File objects that carry
// their absolute path, as the shell hands them over.
async function dropFiles(bridge: PageBridge, selector: string, paths: (string | null)[], types = ["Files"]): Promise<boolean> {
  return bridge.page.$eval(
    selector,
    (target, [list, kinds]) => {
      const transfer = new DataTransfer();
      for (const _ of list) transfer.items.add(new File(["x"], "item"));
      [...transfer.files].forEach((file, index) => {
        if (list[index] !== null) Object.defineProperty(file, "path", { value: list[index] });
      });
      if (!kinds.includes("Files")) transfer.items.clear();
      for (const kind of kinds.filter((k) => k !== "Files")) transfer.setData(kind, "text");
      target.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
      target.dispatchEvent(over);
      target.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      return over.defaultPrevented;
    },
    [paths, types] as const,
  );
}

describe("agent runtime status", () => {
  it.each([
    ["no workspace snapshot yet", null, "status-dot yellow pulse", "Bubblewrap required", false],
    ["no WSL", agentRuntime({ wslAvailable: false, runtimeInstalled: false }), "status-dot red", "Bubblewrap required", true],
    ["not installed", agentRuntime({ runtimeInstalled: false }), "status-dot yellow", "Not installed", true],
    ["a first install", agentRuntime({ runtimeInstalled: false, installing: true }), "status-dot yellow", "Installing...", false],
    ["a reinstall", agentRuntime({ installing: true }), "status-dot yellow pulse", "Installing...", false],
    ["ready", agentRuntime(), "status-dot green", "Ready", false],
  ])("with %s", async (_name, runtime, dot, label, installButton) => {
    const workspace = runtime ? workspaceSnapshot(null, { agentRuntime: runtime }) : null;
    const bridge = await openPage(workspace);
    expect(await bridge.page.getAttribute(".agent-avatar .status-dot", "class")).toBe(dot);
    expect(await bridge.page.textContent(".agent-status-label")).toBe(label);
    expect(await bridge.page.locator(`text="Install Agent"`).count()).toBe(installButton ? 1 : 0);
    await bridge.page.context().close();
  });

  // A workspace read still on its way leaves the signed-in screen without a snapshot.
  async function openPage(workspace: unknown): Promise<PageBridge> {
    if (workspace) return chat({ workspace_snapshot: { ok: workspace } });
    const bridge = await openPageWith(harness, { replies: signedInReplies({ workspace_snapshot: { hold: true } }) });
    await bridge.page.waitForSelector(".workspace-screen.active");
    return bridge;
  }
});

describe("composer", () => {
  it("sends the trimmed text, clears the composer at once and shows the reply", async () => {
    const reply = agentReply({
      sessionId: "s1",
      history: [
        { role: "user", content: "fix the **build**" },
        { role: "assistant", content: "Done: `npm run build` passes." },
        { role: "tool", content: "exit 0" },
      ],
    });
    const bridge = await chat({ workspace_agent_send_message: { hold: true }, workspace_agent_list_sessions: { ok: [{ sessionId: "s1", title: "fix the build" }] } });
    const send = bridge.page.locator(".composer-send-btn");
    expect(await send.isDisabled()).toBe(true);
    expect(await bridge.page.getAttribute("#chatComposer", "placeholder")).toBe("Ask about game, or type a command...");
    await bridge.page.fill("#chatComposer", "  fix the **build**  ");
    expect(await send.isEnabled()).toBe(true);
    await send.click();
    await bridge.waitForCall("workspace_agent_send_message");
    expect([await bridge.page.inputValue("#chatComposer"), await send.isDisabled()]).toEqual(["", true]);
    expect(await sent(bridge)).toEqual([
      { message: "fix the **build**", apiBaseUrl: API, sessionId: null, cwd: ROOT, approvalMode: null, attachments: null },
    ]);
    await bridge.release("workspace_agent_send_message", { ok: reply });
    await bridge.page.waitForSelector(".agent-messages");
    expect(
      await bridge.page.$$eval(".agent-messages article", (articles) =>
        articles.map((a) => `${a.className}|${a.querySelector(".message-role")?.textContent}|${a.querySelector(".md")?.innerHTML}`),
      ),
    ).toEqual([
      "message user|You|<p>fix the <strong>build</strong></p>",
      "message assistant|Brelna Agent|<p>Done: <code>npm run build</code> passes.</p>",
      "message user|You|<p>exit 0</p>",
    ]);
    expect(await bridge.page.locator(".agent-welcome").count()).toBe(0);
    expect(await bridge.page.inputValue(".session-select")).toBe("s1");
    await bridge.screenshot("chat-messages");
    // Ctrl+Enter sends too, into the same session
    await bridge.setReply("workspace_agent_send_message", { ok: reply });
    await bridge.page.fill("#chatComposer", "again");
    await bridge.page.press("#chatComposer", "Control+Enter");
    await bridge.waitForCall("workspace_agent_send_message", 2);
    expect((await sent(bridge))[1]).toMatchObject({ message: "again", sessionId: "s1" });
  });

  it("attaches by picker and by drop, without duplicates, and removes chips", async () => {
    const bridge = await chat({
      workspace_pick_files: [{ ok: ["C:/work/game/a.ts", "C:/work/game/b.ts"] }, { ok: null }],
      workspace_set_active_root: { ok: workspaceSnapshot("C:/elsewhere") },
    });
    await bridge.page.click("[aria-label='Attach files']");
    await bridge.waitForAnswer("workspace_pick_files");
    const accepted = await dropFiles(bridge, ".agent-header", ["  C:\\work\\game\\a.ts ", "C:/work/game/a.ts", "", null, "/home/dev/notes/"]);
    expect(accepted).toBe(true);
    expect(await chips(bridge)).toEqual([
      "a.ts@C:/work/game/a.ts",
      "b.ts@C:/work/game/b.ts",
      "a.ts@C:\\work\\game\\a.ts",
      "/home/dev/notes/@/home/dev/notes/",
    ]);
    expect(await bridge.page.textContent(".composer-hint")).toBe("Ctrl+Enter to send · 4 attachments");
    // the header keeps the drop: the screen never makes it the root
    expect(await bridge.commands("workspace_set_active_root")).toEqual([]);
    await bridge.page.click("[aria-label='Attach files']");
    await bridge.waitForAnswer("workspace_pick_files", 2);
    await bridge.page.click("[aria-label='Remove b.ts']");
    await bridge.page.click("[aria-label='Remove /home/dev/notes/']");
    await bridge.page.click(".attachment-chip >> nth=1 >> .attachment-chip-remove");
    expect(await chips(bridge)).toEqual(["a.ts@C:/work/game/a.ts"]);
    expect(await bridge.page.textContent(".composer-hint")).toBe("Ctrl+Enter to send · 1 attachment");
  });

  it("a drop whose files carry no path asks for the paperclip; a drop without files goes to the screen", async () => {
    const bridge = await chat({ workspace_set_active_root: { ok: workspaceSnapshot("C:/x") } });
    await bridge.page.$eval(".agent-header", (header) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["x"], "item"));
      header.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    expect(await bridge.page.textContent(".composer-drop-overlay")).toBe("Drop files to attach");
    expect(await bridge.page.getAttribute(".agent-header", "class")).toBe("agent-header composer-drop-target");
    await bridge.screenshot("chat-drop-overlay");
    await dropFiles(bridge, ".agent-header", [null, "   "]);
    expect(await bridge.notice()).toBe("error: Could not read the dropped file paths. Use the paperclip button instead.");
    expect(await bridge.page.locator(".composer-drop-overlay").count()).toBe(0);
    await dropFiles(bridge, ".agent-header", [], ["text/plain"]);
    expect(await chips(bridge)).toEqual([]);
  });

  it("a message of attachments only goes with an empty text; a failed send keeps the chips", async () => {
    const bridge = await chat({
      workspace_pick_files: { ok: ["C:/work/game/a.ts"] },
      workspace_agent_send_message: [{ error: "Sign in before chatting with Brelna Agent" }, { ok: agentReply({ sessionId: "s2" }) }],
    });
    await bridge.page.click("[aria-label='Attach files']");
    await bridge.page.waitForSelector(".attachment-chip");
    await bridge.page.fill("#chatComposer", "explain");
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForAnswer("workspace_agent_send_message");
    expect([await bridge.notice(), await chips(bridge), await bridge.page.inputValue("#chatComposer")]).toEqual([
      "error: Sign in before chatting with Brelna Agent",
      ["a.ts@C:/work/game/a.ts"],
      "",
    ]);
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForAnswer("workspace_agent_send_message", 2);
    expect((await sent(bridge))[1]).toMatchObject({ message: "", attachments: ["C:/work/game/a.ts"] });
    expect(await chips(bridge)).toEqual([]);
  });
});

describe("approvals", () => {
  const request = { command: "powershell Get-Process", description: null, patternKey: "ps", message: "Needs to list processes" };

  it("Allow Once resends the prompt and attachments; the chips stay until a reply asks nothing", async () => {
    const bridge = await chat({
      workspace_pick_files: { ok: ["C:/work/game/a.ts"] },
      workspace_agent_send_message: [
        { ok: agentReply({ sessionId: "s1" }, request) },
        { ok: agentReply({ sessionId: "s1" }, { ...request, message: null, description: null, command: "npm test" }) },
        { ok: agentReply({ sessionId: "s1", history: [{ role: "assistant", content: "ok" }] }) },
      ],
    });
    await bridge.page.click("[aria-label='Attach files']");
    await bridge.page.fill("#chatComposer", "list processes");
    await bridge.page.click(".composer-send-btn");
    await bridge.page.waitForSelector(".approval-box");
    const box = () => bridge.page.$eval(".approval-box", (el) => [...el.querySelectorAll("strong, .project-meta, pre")].map((e) => e.textContent));
    expect(await box()).toEqual(["Approval needed — machine scope", "Needs to list processes", "powershell Get-Process"]);
    // while an approval is pending the welcome state is hidden, even with no messages
    expect(await bridge.page.locator(".agent-welcome").count()).toBe(0);
    expect(await chips(bridge)).toEqual(["a.ts@C:/work/game/a.ts"]);
    await bridge.screenshot("chat-approval");
    await bridge.page.click(`text="Allow Once"`);
    await bridge.waitForAnswer("workspace_agent_send_message", 2);
    expect(await box()).toEqual(["Approval needed — project scope", "Brelna Agent wants to run a guarded command.", "npm test"]);
    expect(await chips(bridge)).toEqual(["a.ts@C:/work/game/a.ts"]);
    await bridge.page.click(`text="Allow for Session"`);
    await bridge.waitForAnswer("workspace_agent_send_message", 3);
    expect(await chips(bridge)).toEqual([]);
    expect(await bridge.page.locator(".approval-box").count()).toBe(0);
    expect((await sent(bridge)).map((args) => [args?.message, args?.approvalMode, args?.attachments])).toEqual([
      ["list processes", null, ["C:/work/game/a.ts"]],
      ["list processes", "once", ["C:/work/game/a.ts"]],
      ["list processes", "session", ["C:/work/game/a.ts"]],
    ]);
  });

  it("Always Allow saves the setting first and stops quietly when that fails; Deny keeps the chips", async () => {
    const bridge = await chat({
      workspace_pick_files: { ok: ["C:/work/game/a.ts"] },
      workspace_update_settings: [{ error: "Failed to write settings" }, { ok: {} }],
      workspace_agent_send_message: { ok: agentReply({ sessionId: "s1" }, request) },
    });
    await bridge.page.click("[aria-label='Attach files']");
    await bridge.page.fill("#chatComposer", "list processes");
    await bridge.page.click(".composer-send-btn");
    await bridge.page.waitForSelector(".approval-box");
    await bridge.page.click(`text="Always Allow"`);
    await bridge.waitForAnswer("workspace_update_settings");
    expect([await bridge.notice(), (await sent(bridge)).length, await bridge.page.locator(".approval-box").count()]).toEqual([null, 1, 1]);
    const hubReads = (await bridge.commands("project_hub_snapshot")).length;
    await bridge.page.click(`text="Always Allow"`);
    await bridge.waitForCall("workspace_agent_send_message", 2);
    expect((await bridge.commands("project_hub_snapshot")).length).toBe(hubReads + 1);
    expect((await bridge.commands("workspace_update_settings")).map((call) => call.args)).toEqual([
      { globalApproveAll: true },
      { globalApproveAll: true },
    ]);
    expect((await sent(bridge))[1]).toMatchObject({ message: "list processes", approvalMode: "always" });
    await bridge.waitForAnswer("workspace_agent_send_message", 2);
    await bridge.page.click(`text="Deny"`);
    expect([await bridge.page.locator(".approval-box").count(), await chips(bridge)]).toEqual([0, ["a.ts@C:/work/game/a.ts"]]);
    await bridge.page.fill("#chatComposer", "plain");
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForCall("workspace_agent_send_message", 3);
    expect((await sent(bridge))[2]).toMatchObject({ message: "plain", approvalMode: null });
  });
});

describe("sessions and header actions", () => {
  const sessions = [
    { sessionId: "s1", cwd: ROOT, model: "m", messageCount: 2, title: "First" },
    { sessionId: "s2", cwd: ROOT, model: "m", messageCount: 0, title: "" },
  ];

  it("loads, forks and leaves sessions", async () => {
    const bridge = await chat({
      workspace_agent_list_sessions: { ok: sessions },
      workspace_agent_get_session: { ok: agentReply({ sessionId: "s1", history: [{ role: "user", content: "hi" }] }).session },
      workspace_agent_fork_session: [{ error: "" }, { ok: agentReply({ sessionId: "s3" }).session }],
    });
    expect(await bridge.page.isDisabled(`text="Fork"`)).toBe(true);
    expect(await bridge.page.$$eval(".session-select option", (options) => options.map((o) => `${o.getAttribute("value")}=${o.textContent}`))).toEqual([
      "=New Chat",
      "s1=First",
      "s2=Session",
    ]);
    await bridge.page.selectOption(".session-select", "s1");
    await bridge.page.waitForSelector(".agent-messages");
    expect((await bridge.commands("workspace_agent_get_session"))[0].args).toEqual({ sessionId: "s1" });
    await bridge.page.click(`text="Fork"`);
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.notice()).toBe("error: Could not fork session.");
    expect(await bridge.page.inputValue(".session-select")).toBe("s1");
    await bridge.setReply("workspace_agent_list_sessions", { ok: [...sessions, { ...sessions[1], sessionId: "s3", title: "Fork" }] });
    await bridge.page.click(`text="Fork"`);
    await bridge.waitForAnswer("workspace_agent_list_sessions", 2);
    expect((await bridge.commands("workspace_agent_fork_session"))[1].args).toEqual({ sessionId: "s1", cwd: ROOT });
    expect(await bridge.page.inputValue(".session-select")).toBe("s3");
    await bridge.page.selectOption(".session-select", "");
    expect([await bridge.page.inputValue(".session-select"), await bridge.page.isDisabled(`text="Fork"`)]).toEqual(["", true]);
    await bridge.page.selectOption(".session-select", "s1");
    await bridge.page.waitForSelector(".agent-messages");
    await bridge.page.click(`text="New Chat"`);
    expect(await bridge.page.locator(".agent-welcome").count()).toBe(1);
  });

  it("without a root: welcome cards open panels, no preview, and a fork goes without cwd", async () => {
    const bridge = await chat({
      workspace_snapshot: { ok: workspaceSnapshot(null) },
      workspace_agent_list_sessions: { ok: sessions },
      workspace_agent_get_session: { ok: agentReply({ sessionId: "s1" }).session },
      workspace_agent_fork_session: { ok: agentReply({ sessionId: "s1" }).session },
    });
    expect(await bridge.page.textContent(".welcome-subtitle")).toBe("Open a project to get started, or just ask me anything above.");
    expect(await bridge.page.$$eval(".quick-action-label", (labels) => labels.map((l) => l.textContent))).toEqual([
      "New Project",
      "Open Folder",
      "Didazur MCP",
      "Run a Skill",
    ]);
    expect(await bridge.page.getAttribute("#chatComposer", "placeholder")).toBe("Ask Brelna Agent anything...");
    expect(await bridge.page.locator(`text="Start Preview"`).count()).toBe(0);
    await bridge.screenshot("chat-welcome");
    await bridge.page.fill("#chatComposer", "kept while panels change");
    await bridge.page.click(".quick-action-card >> text=Didazur MCP");
    expect(await bridge.page.getAttribute(".sidebar-panel", "data-panel")).toBe("mcp");
    // open panel does not toggle: a second click keeps it open
    await bridge.page.click(".quick-action-card >> text=Run a Skill");
    await bridge.page.click(".quick-action-card >> text=Run a Skill");
    expect(await bridge.page.getAttribute(".sidebar-panel", "data-panel")).toBe("skills");
    await bridge.page.click(".quick-action-card >> text=New Project");
    expect(await bridge.page.getAttribute(".sidebar-panel", "data-panel")).toBe("projects");
    await bridge.page.click(".nav-tab >> text=Projects");
    await bridge.page.click(".nav-actions >> text=Settings");
    await bridge.page.click(`.modal-panel >> text="Close"`);
    expect(await bridge.page.inputValue("#chatComposer")).toBe("kept while panels change");
    await bridge.page.selectOption(".session-select", "s1");
    await bridge.waitForAnswer("workspace_agent_get_session");
    await bridge.page.click(`text="Fork"`);
    await bridge.waitForCall("workspace_agent_fork_session");
    expect((await bridge.commands("workspace_agent_fork_session"))[0].args).toEqual({ sessionId: "s1", cwd: null });
  });

  it("preview, provider, and the two publish buttons", async () => {
    const project = { name: "Orbit", previewUrl: null, publicPath: "https://brelna.example/p/orbit" };
    const bridge = await chat({
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { activeProject: project }) },
      workspace_start_dev_server: { ok: { status: "starting", running: true, ready: false } },
      workspace_stop_dev_server: { error: "" },
      open_connect_target: { ok: null },
      workspace_agent_send_message: { ok: agentReply({ sessionId: "s9" }) },
    });
    await bridge.page.click(`text="Start Preview"`);
    await bridge.page.waitForSelector(`text="Stop Preview"`);
    expect([(await bridge.commands("workspace_start_dev_server"))[0].args, await bridge.notice()]).toEqual([
      { rootPath: ROOT },
      "success: Local preview is starting.",
    ]);
    await bridge.page.click(`text="Stop Preview"`);
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.notice()).toBe("error: Could not stop the local preview.");
    await bridge.page.click("[title='Open this project on Brelna']");
    await bridge.waitForCall("open_connect_target");
    expect((await bridge.commands("open_connect_target"))[0].args).toEqual({ target: "https://brelna.example/p/orbit" });
    await bridge.page.fill("#chatComposer", "half-typed");
    await bridge.page.click("[title='Ask the agent to outline a publish-back']");
    expect(await bridge.page.inputValue("#chatComposer")).toMatch(/^Prepare Orbit for publishing back to Brelna: summarize/);
    expect(await bridge.page.evaluate(() => document.activeElement?.id)).toBe("chatComposer");
    expect(await bridge.commands("workspace_agent_send_message")).toEqual([]);
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForCall("workspace_agent_send_message");
    expect((await sent(bridge))[0]?.message).toMatch(/^Prepare Orbit for publishing/);
    await bridge.page.click(`text="Provider"`);
    expect(await bridge.page.getAttribute(".modal-backdrop", "data-modal")).toBe("provider");
  });

  it("a project without a hosted address says so", async () => {
    const bridge = await chat({ workspace_snapshot: { ok: workspaceSnapshot(ROOT, { activeProject: { name: null, previewUrl: null, publicPath: null } }) } });
    await bridge.page.click(`text="Open on Brelna"`);
    expect(await bridge.notice()).toBe("error: This project has no hosted Brelna URL yet. Run a cloud build first, then open it from here.");
    await bridge.page.click(`text="Publish…"`);
    expect(await bridge.page.inputValue("#chatComposer")).toMatch(/^Prepare this project for publishing/);
    expect(await bridge.commands("open_connect_target")).toEqual([]);
  });
});

describe("install panel in the chat", () => {
  it.each([
    ["an install that runs", agentRuntime({ runtimeInstalled: false, installing: true, installLog: ["[install] preinstalling system packages (ripgrep, ffmpeg, curl) as root…"] }), "Cancel"],
    ["a failed install", agentRuntime({ runtimeInstalled: false, lastError: "Installation cancelled." }), "Retry"],
  ])("shows for %s", async (_name, runtime, button) => {
    const bridge = await chat({
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { agentRuntime: { ...runtime, installStartedAtEpochSec: Math.floor(Date.now() / 1000) - 65 } }) },
      workspace_agent_cancel_install: { ok: runtime },
      workspace_agent_install: { error: "Bubblewrap (the Debian package \"bubblewrap\") is required before Brelna Agent can be installed on Linux." },
    });
    await bridge.page.waitForSelector(".install-panel");
    await bridge.screenshot(`install-panel-${button.toLowerCase()}`);
    await bridge.page.click(`.install-panel >> text="${button}"`);
    if (button === "Cancel") {
      await bridge.waitForAnswer("workspace_snapshot", 2);
      expect(await bridge.notice()).toBe("warn: Cancelling the agent install. Give it a moment to clean up.");
      expect(await bridge.page.textContent(".install-panel-title")).toMatch(/^Installing Brelna Agent · 1m 0\ds$/);
    } else {
      await bridge.page.waitForSelector(".notice.error");
      expect(await bridge.page.textContent(".install-panel-error")).toBe("Installation cancelled.");
      expect(await bridge.notice()).toBe("error: Bubblewrap (the Debian package \"bubblewrap\") is required before Brelna Agent can be installed on Linux.");
    }
    await bridge.page.context().close();
  });

  it("follows new log lines until the user scrolls up, and again at the end", async () => {
    const lines = (count: number) => Array.from({ length: count }, (_, i) => `Collecting package-${i}`);
    const installing = (count: number) => workspaceSnapshot(ROOT, { agentRuntime: agentRuntime({ runtimeInstalled: false, installing: true, installLog: lines(count) }) });
    const bridge = await chat({ workspace_snapshot: { ok: installing(30) } });
    const box = ".install-panel-log";
    const gap = () => bridge.page.$eval(box, (el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    const grow = async (count: number, reads: number) => {
      await bridge.setReply("workspace_snapshot", { ok: installing(count) });
      await bridge.emit("brelna://workspace-updated", { updatedAtEpochSec: 1 });
      await bridge.waitForAnswer("workspace_snapshot", reads);
    };
    expect(await gap()).toBeLessThan(1);
    await bridge.page.$eval(box, (el) => el.scrollTo(0, el.scrollHeight - el.clientHeight - 100));
    const held = await bridge.page.$eval(box, (el) => el.scrollTop);
    await grow(40, 2);
    expect(await bridge.page.$eval(box, (el) => el.scrollTop)).toBe(held);
    await bridge.page.$eval(box, (el) => el.scrollTo(0, el.scrollHeight));
    await grow(50, 3);
    expect(await gap()).toBeLessThan(1);
  });

  it("is hidden once a runtime is installed, whatever its last error", async () => {
    const bridge = await chat({ workspace_snapshot: { ok: workspaceSnapshot(ROOT, { agentRuntime: agentRuntime({ lastError: "old failure" }) }) } });
    expect(await bridge.page.locator(".install-panel").count()).toBe(0);
  });
});
