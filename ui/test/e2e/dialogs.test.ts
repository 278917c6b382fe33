import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { agentRuntime, emptyMcp, mcpServer, signedInAuth, signedInReplies, signedOutAuth, skill, workspaceSnapshot } from "../support/records";
import { openPage, openWorkspace, startHarness, type Harness, type OpenOptions, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const ROOT = "C:/work/game";

async function dialog(name: "Connections" | "Settings", overrides: Record<string, unknown> = {}, options: OpenOptions = {}): Promise<PageBridge> {
  const bridge = await openWorkspace(harness, signedInReplies(overrides), options);
  await bridge.page.click(`.nav-actions >> text=${name}`);
  await bridge.page.waitForSelector(".modal-panel");
  return bridge;
}

// The screen without a workspace snapshot: its read is still on its way.
async function withoutWorkspace(name: string): Promise<PageBridge> {
  const bridge = await openPage(harness, { replies: signedInReplies({ workspace_snapshot: { hold: true } }) });
  await bridge.page.click(`.nav-actions >> text=${name}`);
  await bridge.page.waitForSelector(".modal-panel");
  return bridge;
}

const modal = (bridge: PageBridge) => bridge.page.$eval(".workspace-screen", (s) => s.querySelector<HTMLElement>(".modal-backdrop")?.dataset.modal ?? null);

const connectors = [
  { id: "model_provider", label: "Local Model Provider", status: "running", detail: "ollama (2 models)", running: true, processNames: ["ollama"] },
  { id: "ue5", label: "Unreal Engine 5", status: "offline", detail: "", running: false, processNames: [] },
  { id: "blender", label: "Blender", status: "offline", detail: "Start Blender with the add-on", running: false, processNames: [] },
  { id: "discord", label: "Discord", status: "offline", detail: "", running: false, processNames: [] },
  { id: "slack", label: "Slack", status: "offline", detail: "", running: false, processNames: [] },
];
const runningApps = [
  { name: "blender", displayName: "Blender", processId: 10, path: null, mainWindowTitle: "scene.blend" },
  { name: "code", displayName: "", processId: 11, path: null, mainWindowTitle: "" },
  { name: "", displayName: "", processId: 12, path: null, mainWindowTitle: null },
];
const servers = [
  mcpServer("blender", { name: "Blender", category: "3d", description: "Drive Blender", status: "running" }),
  mcpServer("memory", { name: "Memory", category: "modeling" }),
  mcpServer("ollama", { name: "Ollama", category: "ai" }),
  mcpServer("unreal", { name: "Unreal", category: "engine" }),
];

describe("connections dialog", () => {
  it("shows connectors with their servers and prompts, and the running applications", async () => {
    const bridge = await dialog("Connections", {
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { connections: { connectors, runningApps } }) },
      mcp_snapshot: { ok: { ...emptyMcp, servers } },
    });
    const rows = await bridge.page.$$eval(".connections-list .connection-row", (elements) =>
      elements.map((row) => ({
        head: [...row.querySelectorAll(":scope > div:first-child > *")].map((e) => `${e.textContent}${e.classList.contains("status-dot") ? e.className : ""}`),
        detail: row.querySelector(":scope > .project-meta")?.textContent ?? null,
        chips: [...row.querySelectorAll(".attachment-chip")].map((c) => `${c.textContent}(${c.getAttribute("title")})`),
        prompts: [...row.querySelectorAll(".mini-btn")].map((b) => b.textContent),
      })),
    );
    expect(rows).toEqual([
      {
        head: ["status-dot green", "Local Model Provider", "running"],
        detail: "ollama (2 models)",
        // "model" in a category relates a server that has nothing to do with Ollama
        chips: ["Memorystart(memory tools)", "Ollamastart(ollama tools)"],
        prompts: ["List local models"],
      },
      { head: ["status-dot dim", "Unreal Engine 5", "offline"], detail: null, chips: ["Unrealstart(unreal tools)"], prompts: ["Inspect project"] },
      {
        head: ["status-dot dim", "Blender", "offline"],
        detail: "Start Blender with the add-on",
        chips: ["Blenderstop(Drive Blender)"],
        prompts: ["List scene objects", "Render current view"],
      },
      { head: ["status-dot dim", "Discord", "offline"], detail: null, chips: [], prompts: ["Draft send-workflow"] },
      { head: ["status-dot dim", "Slack", "offline"], detail: null, chips: [], prompts: ["Draft send-workflow"] },
    ]);
    expect(await bridge.page.$$eval(".running-apps .connection-row", (r) => r.map((x) => x.textContent))).toEqual([
      "Blenderscene.blend",
      "code",
      "Application",
    ]);
    await bridge.screenshot("connections-dialog");
  });

  it("starts and stops servers, refreshes both reads, and a prompt closes it into the composer", async () => {
    const bridge = await dialog("Connections", {
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { connections: { connectors, runningApps: [] } }) },
      mcp_snapshot: { ok: { ...emptyMcp, servers } },
      mcp_start_server: { ok: emptyMcp },
      mcp_stop_server: { ok: emptyMcp },
      workspace_connections_snapshot: { ok: { connectors: connectors.slice(0, 1), runningApps: [] } },
      workspace_agent_send_message: { ok: { session: { sessionId: "s1", history: [] }, approvalRequest: null } },
    });
    await bridge.page.click(`.attachment-chip:has-text("Unreal") >> text="start"`);
    await bridge.page.click(`.attachment-chip:has-text("Blender") >> text="stop"`);
    await bridge.waitForAnswer("mcp_stop_server");
    expect(await modal(bridge)).toBe("connections");
    const reads = (await bridge.commands("mcp_snapshot")).length;
    await bridge.page.click(`.modal-panel >> text="Refresh"`);
    await bridge.waitForAnswer("workspace_connections_snapshot");
    await bridge.waitForAnswer("mcp_snapshot", reads + 1);
    expect(await bridge.page.locator(".connections-list .connection-row").count()).toBe(1);
    expect((await bridge.commands()).filter((c) => c.name === "mcp_start_server" || c.name === "mcp_stop_server")).toEqual([
      { name: "mcp_start_server", args: { id: "unreal" } },
      { name: "mcp_stop_server", args: { id: "blender" } },
    ]);
    await bridge.page.fill("#chatComposer", "half-typed");
    await bridge.page.click(`text="List local models"`);
    expect(await modal(bridge)).toBeNull();
    expect(await bridge.page.inputValue("#chatComposer")).toBe("Query the local Ollama provider and list every model available with its size and family.");
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForCall("workspace_agent_send_message");
  });

  it("with no workspace snapshot both lists read empty", async () => {
    const bridge = await withoutWorkspace("Connections");
    expect(await bridge.page.$$eval(".modal-panel .project-meta", (p) => p.map((x) => x.textContent))).toEqual([
      "Nothing detected yet. Launch Blender, Unreal, Ollama, Discord or Slack and click Refresh.",
      "No recognized applications running.",
    ]);
    await bridge.page.click(`.modal-panel >> text="Close"`);
    expect(await modal(bridge)).toBeNull();
  });
});

const switches = (bridge: PageBridge) =>
  bridge.page.$$eval(".modal-panel label.setting-row", (rows) =>
    rows.map((row) => {
      const box = row.querySelector("input") as HTMLInputElement;
      return `${row.querySelector(".setting-label")?.textContent}=${box.checked ? "on" : "off"}${box.disabled ? "[off]" : ""}`;
    }),
  );

describe("settings dialog", () => {
  it("opens from the stored settings and saves the seven switches", async () => {
    const settings = {
      activeLocalRoot: ROOT,
      customRoots: [],
      globalApproveAll: false,
      trayKeepsRunning: true,
      askOnProjectScope: true,
      askOnMachineScope: false,
      runAtStartup: true,
      startMinimized: true,
      allowHardwareParticipation: false,
    };
    const enabledServers = [
      mcpServer("a", { status: "running" }),
      mcpServer("b"),
      mcpServer("c"),
      mcpServer("d"),
      mcpServer("e", { enabled: false }),
    ];
    const bridge = await dialog("Settings", {
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { settings, agentRuntime: agentRuntime({ runtimeInstalled: false }) }) },
      mcp_snapshot: { ok: { ...emptyMcp, servers: enabledServers } },
      skills_snapshot: { ok: { skills: [skill("a"), skill("b")], registryPath: "" } },
      workspace_update_settings: [{ error: "reg.exe ADD failed: access denied" }, { ok: settings }],
      workspace_agent_install: { ok: agentRuntime({ runtimeInstalled: false, installing: true }) },
    }, { height: 1400 });
    expect(await switches(bridge)).toEqual([
      "Approve everything globally=off",
      "Ask before project-scope commands=on",
      "Ask before machine-scope commands=off",
      "Keep Didazur running in the tray=on",
      "Launch Didazur when I sign in to the desktop=on",
      "Start minimized in the tray=on",
      "Allow local hardware participation=off",
    ]);
    expect(await bridge.page.$$eval(".modal-panel .status-pill", (p) => p.map((x) => `${x.textContent}(${x.className})`))).toEqual([
      "Not installed(status-pill warn)",
      "1/4 running(status-pill muted)",
      "2 available(status-pill muted)",
    ]);
    await bridge.screenshot("settings-dialog");
    await bridge.page.click(`.modal-panel >> text="Install"`);
    await bridge.waitForCall("workspace_agent_install");
    expect(await modal(bridge)).toBe("settings");
    // a click anywhere on a row flips its switch
    await bridge.page.click(".setting-desc >> text=Brelna Agent can execute all commands without asking first.");
    await bridge.page.click(".setting-label >> text=Keep Didazur running in the tray");
    expect((await switches(bridge)).slice(0, 6)).toContain("Start minimized in the tray=on[off]");
    await bridge.page.click(`text="Save Settings"`);
    await bridge.waitForAnswer("workspace_update_settings");
    expect([await bridge.notice(), await modal(bridge)]).toEqual(["error: reg.exe ADD failed: access denied", "settings"]);
    await bridge.page.click(`text="Save Settings"`);
    await bridge.waitForAnswer("workspace_update_settings", 2);
    await bridge.page.waitForSelector(".notice.success");
    expect([await bridge.notice(), await modal(bridge)]).toEqual(["success: Settings saved.", null]);
    expect((await bridge.commands("workspace_update_settings")).map((call) => call.args)).toEqual([
      {
        globalApproveAll: true,
        askOnProjectScope: true,
        askOnMachineScope: false,
        trayKeepsRunning: false,
        runAtStartup: true,
        startMinimized: false,
        allowHardwareParticipation: false,
      },
      {
        globalApproveAll: true,
        askOnProjectScope: true,
        askOnMachineScope: false,
        trayKeepsRunning: false,
        runAtStartup: true,
        startMinimized: false,
        allowHardwareParticipation: false,
      },
    ]);
  });

  it("turning the tray back on restores start minimized; closing discards the switches", async () => {
    const bridge = await dialog("Settings", {
      workspace_snapshot: { ok: workspaceSnapshot(ROOT, { settings: { startMinimized: true } }) },
    });
    await bridge.page.click(".setting-label >> text=Keep Didazur running in the tray");
    await bridge.page.click(".setting-label >> text=Start minimized in the tray", { force: true });
    expect((await switches(bridge))[5]).toBe("Start minimized in the tray=on[off]");
    await bridge.page.click(".setting-label >> text=Keep Didazur running in the tray");
    expect((await switches(bridge))[5]).toBe("Start minimized in the tray=on");
    await bridge.page.click(".setting-label >> text=Allow local hardware participation");
    await bridge.page.click(`.modal-panel >> text="Close"`);
    await bridge.page.click(".nav-actions >> text=Settings");
    expect((await switches(bridge))[6]).toBe("Allow local hardware participation=off");
  });

  it("without a workspace snapshot: the defaults and an unknown runtime", async () => {
    const bridge = await withoutWorkspace("Settings");
    expect(await switches(bridge)).toEqual([
      "Approve everything globally=off",
      "Ask before project-scope commands=off",
      "Ask before machine-scope commands=on",
      "Keep Didazur running in the tray=on",
      "Launch Didazur when I sign in to the desktop=off",
      "Start minimized in the tray=off",
      "Allow local hardware participation=off",
    ]);
    expect(await bridge.page.$eval(".modal-panel .status-pill", (p) => `${p.textContent}(${p.className})`)).toBe("Unknown(status-pill warn)");
    expect(await bridge.page.locator(`.modal-panel >> text="Install"`).count()).toBe(0);
  });

  it.each([
    ["an e-mail", signedInAuth, "dev@example.com"],
    ["only a user id", { ...signedInAuth, email: null }, "user-1"],
    ["neither", { ...signedInAuth, email: null, userId: null }, "Brelna account session active"],
  ])("the account row with %s", async (_name, auth, text) => {
    const bridge = await dialog("Settings", { auth_status: { ok: auth } });
    expect(await bridge.page.textContent(".modal-panel .settings-grid .setting-desc")).toBe(text);
    await bridge.page.context().close();
  });

  it("signs out only after the local disconnect has answered", async () => {
    const bridge = await dialog("Settings", { disconnect_device_local: { hold: true }, auth_sign_out: { ok: signedOutAuth } });
    await bridge.page.click(`.modal-panel >> text="Sign out"`);
    await bridge.waitForCall("disconnect_device_local");
    await bridge.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await bridge.commands("auth_sign_out")).toEqual([]);
    await bridge.release("disconnect_device_local", { error: "Failed to send offline heartbeat: timeout" });
    await bridge.page.waitForSelector(".login-screen.active");
    const order = (await bridge.commands()).map((call) => call.name).filter((name) => name === "disconnect_device_local" || name === "auth_sign_out");
    expect(order).toEqual(["disconnect_device_local", "auth_sign_out"]);
  });
});

const PROVIDER_KEY = "brelna.connect.provider";
const DEFAULT_URL = "https://api.z.ai/api/coding/paas/v4";

async function provider(overrides: Record<string, unknown> = {}, storage?: Record<string, string>): Promise<PageBridge> {
  const bridge = await openWorkspace(harness, signedInReplies(overrides), { storage });
  await bridge.page.click(`text="Provider"`);
  await bridge.page.waitForSelector(".modal-panel");
  return bridge;
}

const fields = (bridge: PageBridge) => bridge.page.$$eval(".modal-panel .field input", (inputs) => inputs.map((i) => (i as HTMLInputElement).value));
const health = (bridge: PageBridge) =>
  bridge.page.$eval(".provider-health", (line) => `${line.querySelector(".status-dot")?.className} | ${line.textContent}`);
const stored = (bridge: PageBridge) => bridge.page.evaluate((key) => localStorage.getItem(key), PROVIDER_KEY);

describe("provider dialog", () => {
  it("starts from the defaults and tests the endpoint", async () => {
    const bridge = await provider({
      probe_provider: [
        { ok: { baseUrl: DEFAULT_URL, ok: true, models: ["glm-4.6"] } },
        { ok: { baseUrl: DEFAULT_URL, ok: true, models: ["a", "b"] } },
        { ok: { baseUrl: DEFAULT_URL, ok: false, models: [] } },
        { error: "Could not reach model provider at http://x. Ensure the endpoint is running and accessible." },
        { error: "" },
      ],
    });
    expect(await fields(bridge)).toEqual([DEFAULT_URL, "", "glm-5-turbo", "Z.AI Coding Plan"]);
    expect(await health(bridge)).toBe("status-dot dim | Not tested yet");
    await bridge.screenshot("provider-dialog");
    const inputs = bridge.page.locator(".modal-panel .field input");
    await inputs.nth(0).fill("   ");
    await bridge.page.click(`text="Test Connection"`);
    expect([await health(bridge), await bridge.commands("probe_provider")]).toEqual(["status-dot yellow | Enter an endpoint URL first", []]);

    await inputs.nth(0).fill(" http://127.0.0.1:11434/ ");
    await inputs.nth(1).fill(" sk-1 ");
    await inputs.nth(2).fill("  ");
    await bridge.page.click(`text="Test Connection"`);
    await bridge.waitForAnswer("probe_provider");
    expect([await health(bridge), (await fields(bridge))[2]]).toEqual(["status-dot green | Connected — 1 model available", "glm-4.6"]);
    await bridge.page.click(`text="Test Connection"`);
    await bridge.waitForAnswer("probe_provider", 2);
    // a filled model field stays
    expect([await health(bridge), (await fields(bridge))[2]]).toEqual(["status-dot green | Connected — 2 models available", "glm-4.6"]);
    await bridge.page.click(`text="Test Connection"`);
    await bridge.waitForAnswer("probe_provider", 3);
    expect(await health(bridge)).toBe("status-dot yellow | Provider responded but no models found");
    await bridge.page.click(`text="Test Connection"`);
    await bridge.waitForAnswer("probe_provider", 4);
    expect(await health(bridge)).toBe("status-dot red | Could not reach model provider at http://x. Ensure the endpoint is running and accessible.");
    await bridge.screenshot("provider-dialog-error");
    await inputs.nth(1).fill("");
    await bridge.page.click(`text="Test Connection"`);
    await bridge.waitForAnswer("probe_provider", 5);
    expect(await health(bridge)).toBe("status-dot red | Connection failed");
    expect((await bridge.commands("probe_provider")).map((call) => call.args)).toEqual([
      { baseUrl: "http://127.0.0.1:11434/", apiKey: "sk-1" },
      { baseUrl: "http://127.0.0.1:11434/", apiKey: "sk-1" },
      { baseUrl: "http://127.0.0.1:11434/", apiKey: "sk-1" },
      { baseUrl: "http://127.0.0.1:11434/", apiKey: "sk-1" },
      { baseUrl: "http://127.0.0.1:11434/", apiKey: null },
    ]);
    // the quick setup takes the defaults back and keeps the typed key
    await inputs.nth(1).fill("sk-kept");
    await bridge.page.click(`text="Use Z.AI Coding Plan"`);
    expect([await fields(bridge), await health(bridge)]).toEqual([[DEFAULT_URL, "sk-kept", "glm-5-turbo", "Z.AI Coding Plan"], "status-dot dim | Not tested yet"]);
  });

  it("saves to the native side, then keeps endpoint, model and label but never the key", async () => {
    const bridge = await provider({ save_provider_config: { ok: { baseUrl: "http://127.0.0.1:11434", ok: true } } });
    const inputs = bridge.page.locator(".modal-panel .field input");
    await inputs.nth(0).fill(" http://127.0.0.1:11434/ ");
    await inputs.nth(2).fill(" llama3 ");
    await inputs.nth(3).fill(" My Box ");
    const before = Date.now();
    await bridge.page.click(`text="Save Provider"`);
    await bridge.page.waitForSelector(".notice.success");
    expect([await bridge.notice(), await modal(bridge)]).toEqual(["success: Model provider saved —  My Box .", null]);
    expect((await bridge.commands("save_provider_config"))[0].args).toEqual({ baseUrl: "http://127.0.0.1:11434/", apiKey: null, model: "llama3" });
    const record = JSON.parse((await stored(bridge)) ?? "null");
    expect(record).toEqual({ baseUrl: "http://127.0.0.1:11434/", model: "llama3", label: "My Box", savedAt: expect.any(Number) });
    expect(record.savedAt).toBeGreaterThanOrEqual(before);
    // the next opening starts from the record, with an empty key field
    await bridge.page.click(`text="Provider"`);
    expect(await fields(bridge)).toEqual(["http://127.0.0.1:11434/", "", "llama3", "My Box"]);
    await inputs.nth(1).fill("sk-2");
    await inputs.nth(3).fill("");
    await bridge.page.click(`text="Save Provider"`);
    await bridge.waitForAnswer("save_provider_config", 2);
    expect(await bridge.notice()).toBe("success: Model provider saved.");
    expect((await bridge.commands("save_provider_config"))[1].args).toMatchObject({ apiKey: "sk-2" });
    expect(await stored(bridge)).not.toContain("sk-2");
  });

  it("a refused save shows its error and leaves the dialog open and the record as it was", async () => {
    const previous = JSON.stringify({ baseUrl: "http://old", model: "m", label: "Old", savedAt: 1 });
    const bridge = await provider({ save_provider_config: [{ error: "Provider base URL is required" }, { error: "" }] }, { [PROVIDER_KEY]: previous });
    expect(await fields(bridge)).toEqual(["http://old", "", "m", "Old"]);
    await bridge.page.locator(".modal-panel .field input").nth(0).fill("");
    await bridge.page.click(`text="Save Provider"`);
    await bridge.waitForAnswer("save_provider_config");
    expect([await bridge.notice(), await modal(bridge), await stored(bridge)]).toEqual([
      "error: Provider base URL is required",
      "provider",
      previous,
    ]);
    await bridge.page.click(`text="Save Provider"`);
    await bridge.waitForAnswer("save_provider_config", 2);
    expect(await bridge.notice()).toBe("error: Could not save the model provider.");
  });

  it.each([
    ["not JSON", "{oops"],
    ["empty texts", JSON.stringify({ baseUrl: "", model: "", label: "" })],
    ["not an object", "42"],
  ])("a stored record that is %s gives the defaults", async (_name, text) => {
    const bridge = await provider({}, { [PROVIDER_KEY]: text });
    expect(await fields(bridge)).toEqual([DEFAULT_URL, "", "glm-5-turbo", "Z.AI Coding Plan"]);
    await bridge.page.context().close();
  });
});
