import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emptyMcp, mcpServer, readFile, signedInReplies, skill } from "../support/records";
import { openPage, openWorkspace, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const github = mcpServer("github", {
  name: "GitHub",
  category: "dev",
  description: "Repos and issues",
  enabled: false,
  env: { GITHUB_PERSONAL_ACCESS_TOKEN: "", SLACK_TEAM_ID: "T1" },
  lastError: "Server is disabled in the registry",
});
const filesystem = mcpServer("filesystem", {
  name: "Filesystem",
  status: "running",
  running: true,
  args: ["-y", "@modelcontextprotocol/server-filesystem", "C:/work"],
  tools: [
    { name: "read_file", description: "Read a file", inputSchema: {} },
    { name: "list", description: "", inputSchema: {} },
  ],
});
const catalogOf = (...rows: Record<string, unknown>[]) =>
  rows.map((row) => {
    const { status: _s, running: _r, startedAtEpochSec: _t, tools: _o, lastError: _e, serverInfo: _i, ...config } = row;
    return config;
  });
const blender = mcpServer("blender", { name: "Blender", category: "3d", enabled: false });
const mcp = { servers: [filesystem, github], registryPath: emptyMcp.registryPath, catalog: catalogOf(filesystem, github, blender) };

async function panel(tab: "MCP" | "Skills", overrides: Record<string, unknown>): Promise<PageBridge> {
  const bridge = await openWorkspace(harness, signedInReplies(overrides));
  await bridge.page.click(`.nav-tab >> text=${tab}`);
  return bridge;
}

const boxes = (bridge: PageBridge) =>
  bridge.page.$$eval(".mcp-server", (elements) =>
    elements.map((box) => ({
      dot: (box.querySelector(".mcp-dot") as HTMLElement).style.background,
      text: box.querySelector(".mcp-toggle")?.textContent,
      buttons: [...box.querySelectorAll(":scope > div > .mini-btn")].map((b) => b.textContent),
      error: box.querySelector(".mcp-error")?.textContent ?? null,
    })),
  );

describe("tool servers panel", () => {
  it("lists installed servers and the installable catalogue", async () => {
    const bridge = await panel("MCP", { mcp_snapshot: { ok: mcp } });
    expect(await bridge.page.$$eval(".sidebar-panel .eyebrow.muted", (e) => e.map((x) => x.textContent))).toEqual(["Installed (2)", "Available (1)"]);
    expect(await boxes(bridge)).toEqual([
      { dot: "rgb(74, 222, 128)", text: "Filesystemcorefilesystem tools · 2 tools", buttons: ["Stop", "Remove"], error: null },
      {
        dot: "rgb(102, 102, 102)",
        text: "GitHubdevRepos and issues",
        buttons: ["Start", "Remove"],
        error: "Server is disabled in the registry",
      },
    ]);
    expect(await bridge.page.textContent(".mcp-catalog-entry")).toBe("Blender 3dblender toolsInstall");
    await bridge.screenshot("mcp-panel");
  });

  it("expands one row at a time with its command, environment and tools", async () => {
    const bridge = await panel("MCP", { mcp_snapshot: { ok: mcp } });
    await bridge.page.click(".mcp-toggle >> text=Filesystem");
    expect(await bridge.page.textContent(".mcp-expansion code")).toBe("npx -y @modelcontextprotocol/server-filesystem C:/work");
    expect(await bridge.page.$$eval(".mcp-expansion li", (items) => items.map((i) => i.textContent))).toEqual(["read_file — Read a file", "list"]);
    expect(await bridge.page.locator(".mcp-expansion >> text=Environment").count()).toBe(0);
    await bridge.page.click(".mcp-toggle >> text=GitHub");
    expect(await bridge.page.locator(".mcp-expansion").count()).toBe(1);
    const inputs = await bridge.page.$$eval(".mcp-expansion input", (elements) =>
      elements.map((input) => `${input.getAttribute("aria-label")}:${(input as HTMLInputElement).type}:${input.getAttribute("placeholder")}:${(input as HTMLInputElement).value}`),
    );
    expect(inputs).toEqual(["GITHUB_PERSONAL_ACCESS_TOKEN:password:(secret):", "SLACK_TEAM_ID:text:null:T1"]);
    expect(await bridge.page.locator(".mcp-expansion .eyebrow >> text=Tools").count()).toBe(0);
    await bridge.screenshot("mcp-expanded");
    await bridge.page.click(".mcp-toggle >> text=GitHub");
    expect(await bridge.page.locator(".mcp-expansion").count()).toBe(0);
  });

  it("saves typed environment values over the stored ones, an emptied one as empty", async () => {
    const bridge = await panel("MCP", { mcp_snapshot: { ok: mcp }, mcp_save_server: [{ error: "Failed to write registry" }, { ok: mcp }] });
    await bridge.page.click(".mcp-toggle >> text=GitHub");
    expect(await bridge.page.locator(`text="Save Env"`).count()).toBe(0);
    await bridge.page.fill("[aria-label=GITHUB_PERSONAL_ACCESS_TOKEN]", "ghp_1");
    await bridge.page.fill("[aria-label=SLACK_TEAM_ID]", "x");
    await bridge.page.fill("[aria-label=SLACK_TEAM_ID]", "");
    await bridge.page.click(`text="Save Env"`);
    await bridge.waitForAnswer("mcp_save_server");
    // after a failure the inputs show the stored values again
    expect([await bridge.notice(), await bridge.page.inputValue("[aria-label=SLACK_TEAM_ID]")]).toEqual(["error: Failed to write registry", "T1"]);
    expect(await bridge.page.locator(`text="Save Env"`).count()).toBe(0);
    await bridge.page.fill("[aria-label=SLACK_TEAM_ID]", "");
    await bridge.page.click(`text="Save Env"`);
    await bridge.waitForAnswer("mcp_snapshot", 3);
    const saved = (await bridge.commands("mcp_save_server")).map((call) => (call.args as { config: Record<string, unknown> }).config);
    expect(saved[0]).toEqual({ ...github, env: { GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_1", SLACK_TEAM_ID: "" } });
    expect(saved[1].env).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: "", SLACK_TEAM_ID: "" });
    expect(await bridge.notice()).toBe("success: Saved MCP server GitHub.");
  });

  it("starts, stops, removes and installs through the actions", async () => {
    const afterRemove = { ...mcp, servers: [filesystem] };
    const bridge = await panel("MCP", {
      mcp_snapshot: [{ ok: mcp }, { ok: mcp }, { ok: mcp }, { ok: afterRemove }, { ok: mcp }],
      mcp_start_server: { error: "Server is disabled in the registry" },
      mcp_stop_server: { ok: mcp },
      mcp_remove_server: { ok: afterRemove },
      mcp_save_server: { ok: mcp },
    });
    await bridge.page.click(`.mcp-server:has-text("GitHub") >> text="Start"`);
    await bridge.waitForAnswer("mcp_start_server");
    expect(await bridge.notice()).toBe("error: Server is disabled in the registry");
    await bridge.page.click(`text="Stop"`);
    await bridge.waitForAnswer("mcp_snapshot", 3);
    await bridge.page.click(`.mcp-server:has-text("GitHub") >> text="Remove"`);
    await bridge.page.waitForSelector(`.mcp-catalog-entry:has-text("GitHub")`);
    expect(await bridge.page.$$eval(".mcp-catalog-entry strong", (e) => e.map((x) => x.textContent))).toEqual(["GitHub", "Blender"]);
    await bridge.page.click(`.mcp-catalog-entry:has-text("GitHub") >> text="Install"`);
    await bridge.waitForAnswer("mcp_snapshot", 5);
    expect((await bridge.commands()).filter((call) => call.name.startsWith("mcp_") && call.name !== "mcp_snapshot" && call.name !== "mcp_autostart")).toEqual([
      { name: "mcp_start_server", args: { id: "github" } },
      { name: "mcp_stop_server", args: { id: "filesystem" } },
      { name: "mcp_remove_server", args: { id: "github" } },
      { name: "mcp_save_server", args: { config: { ...catalogOf(github)[0], enabled: true } } },
    ]);
  });

  it("reads the catalogue once when none was read, and shows an empty registry", async () => {
    const bridge = await openPage(harness, { replies: signedInReplies({ mcp_snapshot: { error: "Could not determine config directory" }, mcp_autostart: { error: "x" } }) });
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.waitForAnswer("mcp_snapshot");
    await bridge.page.click(".nav-tab >> text=MCP");
    await bridge.waitForAnswer("mcp_snapshot", 2);
    expect(await bridge.page.textContent(".sidebar-panel .project-meta")).toBe("Loading MCP catalog...");
    await bridge.setReply("mcp_snapshot", { ok: { ...emptyMcp, catalog: [] } });
    await bridge.page.click(".sidebar-panel >> text=Refresh");
    await bridge.page.waitForSelector(`text="No MCP servers installed yet."`);
    expect(await bridge.page.$$eval(".sidebar-panel .eyebrow.muted", (e) => e.map((x) => x.textContent))).toEqual(["Installed (0)"]);
    expect((await bridge.commands("mcp_snapshot")).length).toBe(3);
  });
});

const skills = {
  registryPath: "C:/Users/dev/.brelna/connect/skills.json",
  skills: [
    skill("fix-bug", { name: "Fix Bug", description: "Find and fix a bug", category: "code" }),
    skill("render", { name: "Render", description: "Blender render", category: "3d", requiredServers: ["blender", "filesystem"], builtIn: false }),
    skill("tests", { name: "Write Tests", description: "unit tests", category: "code" }),
  ],
};

const skillNames = (bridge: PageBridge) => bridge.page.$$eval(".skill-card strong", (names) => names.map((n) => n.textContent));

describe("skills panel", () => {
  it("filters by search text and category together", async () => {
    const bridge = await panel("Skills", { skills_snapshot: { ok: skills } });
    expect(await bridge.page.$$eval(".sidebar-panel select option", (o) => o.map((x) => x.textContent))).toEqual(["All", "3d", "code"]);
    expect(await skillNames(bridge)).toEqual(["Fix Bug", "Render", "Write Tests"]);
    expect(await bridge.page.textContent(`.skill-card:has-text("Render") .file-hint >> nth=2`)).toBe("Requires MCP: blender, filesystem");
    expect(await bridge.page.$$eval(".skill-card", (cards) => cards.map((c) => [...c.querySelectorAll(".mini-btn")].map((b) => b.textContent).join("+")))).toEqual([
      "Run",
      "Run+Remove",
      "Run",
    ]);
    await bridge.screenshot("skills-panel");
    const search = "input[placeholder='Search skills...']";
    for (const [text, category, expected] of [
      ["FIX", "all", ["Fix Bug"]],
      ["bug find", "all", ["Fix Bug"]],
      ["unit tests", "all", ["Write Tests"]],
      ["unit tests ", "all", []],
      ["tests", "code", ["Write Tests"]],
      ["", "3d", ["Render"]],
    ] as const) {
      await bridge.page.fill(search, text);
      await bridge.page.selectOption(".sidebar-panel select", category);
      if (expected.length) expect(await skillNames(bridge)).toEqual(expected);
      else expect(await bridge.page.textContent(".sidebar-panel .project-meta")).toBe("No skills match.");
    }
  });

  it("runs a skill into the composer with its instructions and the open file", async () => {
    const bridge = await panel("Skills", {
      skills_snapshot: { ok: skills },
      workspace_read_file: { ok: readFile("C:/work/game/a.ts", "x") },
      workspace_list_directory: { ok: [{ name: "a.ts", path: "C:/work/game/a.ts", kind: "file", hasChildren: false, sizeBytes: 1 }] },
      skills_run: [{ ok: { prompt: "Fix the bug in a.ts" } }, { error: "" }],
      workspace_agent_send_message: { ok: { session: { sessionId: "s1", history: [] }, approvalRequest: null } },
    });
    await bridge.page.fill(`.skill-card:has-text("Write Tests") input`, "   ");
    await bridge.page.click(".nav-tab >> text=Files");
    await bridge.page.click(".file-open");
    await bridge.waitForAnswer("workspace_read_file");
    await bridge.page.click(".nav-tab >> text=Skills");
    // instructions typed before the panel closed are gone
    expect(await bridge.page.inputValue(`.skill-card:has-text("Write Tests") input`)).toBe("");
    await bridge.page.fill(`.skill-card:has-text("Render") input`, "at 4k");
    await bridge.page.fill("#chatComposer", "half-typed");
    await bridge.page.click(`.skill-card:has-text("Fix Bug") >> text="Run"`);
    await bridge.page.waitForSelector(".notice.success");
    expect([await bridge.notice(), await bridge.page.inputValue("#chatComposer")]).toEqual([
      "success: Skill fix-bug prepared. Review and send.",
      "Fix the bug in a.ts",
    ]);
    expect(await bridge.page.evaluate(() => document.activeElement?.id)).toBe("chatComposer");
    await bridge.page.click(`.skill-card:has-text("Render") >> text="Run"`);
    await bridge.page.waitForSelector(".notice.error");
    expect([await bridge.notice(), await bridge.page.inputValue("#chatComposer")]).toEqual(["error: Skill render failed.", "Fix the bug in a.ts"]);
    expect((await bridge.commands("skills_run")).map((call) => call.args)).toEqual([
      { request: { skillId: "fix-bug", filePath: "C:/work/game/a.ts", selection: null, instructions: null, workspaceRoot: "C:\\work\\game" } },
      { request: { skillId: "render", filePath: "C:/work/game/a.ts", selection: null, instructions: "at 4k", workspaceRoot: "C:\\work\\game" } },
    ]);
    await bridge.page.click(".composer-send-btn");
    await bridge.waitForCall("workspace_agent_send_message");
    expect((await bridge.commands("workspace_agent_send_message"))[0].args?.message).toBe("Fix the bug in a.ts");
  });

  it("removes an added skill and keeps the filter when its category empties", async () => {
    const remaining = { ...skills, skills: skills.skills.filter((s) => s.id !== "render") };
    const bridge = await panel("Skills", {
      skills_snapshot: [{ ok: skills }, { ok: remaining }],
      skills_remove: { ok: remaining },
    });
    await bridge.page.selectOption(".sidebar-panel select", "3d");
    await bridge.page.click(`text="Remove"`);
    await bridge.waitForAnswer("skills_snapshot", 2);
    expect([await bridge.notice(), await bridge.page.textContent(".sidebar-panel .project-meta")]).toEqual([
      "success: Removed skill render.",
      "No skills match.",
    ]);
    await bridge.page.selectOption(".sidebar-panel select", "all");
    expect(await skillNames(bridge)).toEqual(["Fix Bug", "Write Tests"]);
  });

  it("keeps loading until a read succeeds", async () => {
    const bridge = await openPage(harness, { replies: signedInReplies({ skills_snapshot: { error: "" } }) });
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.page.click(".nav-tab >> text=Skills");
    await bridge.waitForAnswer("skills_snapshot", 2);
    expect([await bridge.page.textContent(".sidebar-panel .project-meta"), await bridge.notice()]).toEqual([
      "Loading skill catalog...",
      "error: Could not load skills.",
    ]);
    await bridge.setReply("skills_snapshot", { ok: skills });
    await bridge.page.click(".sidebar-panel >> text=Refresh");
    await bridge.page.waitForSelector(".skill-card");
  });
});
