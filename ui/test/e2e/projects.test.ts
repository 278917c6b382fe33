import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emptyHub, hubProject, signedInReplies, workspaceSnapshot } from "../support/records";
import { openWorkspace, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const API = "http://127.0.0.1:47800";
const ROOT = "C:/Users/Dev/Orbit";

const snapshots = [1, 2, 3, 4, 5].map((n) => ({ id: `s${n}`, label: `Snap ${n}`, trigger: "manual_save", createdAt: "1700000000" }));

const hub = {
  projectsRoot: "C:/Users/dev/Documents/Brelna/Projects",
  activeProject: null,
  localProjects: [
    hubProject({
      isActive: true,
      localPath: ROOT,
      connectProjectBinding: { status: "bound", localRootPath: ROOT },
      connectIterationSession: { status: "paused", note: "Waiting on playtest" },
      connectValidationSummary: { status: "failed", summary: "2 checks failed", details: ["d1", "d2", "d3", "d4"] },
      connectSnapshots: snapshots,
    }),
    hubProject({
      projectId: "p-drift",
      name: "Drift",
      engine: "ue5",
      deliveryMode: "",
      projectSource: null,
      localPath: null,
      connectProjectBinding: { status: "launch_ready", localRootPath: "D:/games/drift" },
    }),
    hubProject({ projectId: "p-ghost", name: "Ghost", engine: "sbox", localPath: null, summary: "Spooky" }),
    hubProject({ projectId: "p-notes", name: "Notes app", generationTier: "web", primaryAction: "continue" }),
    hubProject({ projectId: "p-old", name: "Old", generationTier: null, primaryAction: "unavailable", localState: "not_installed" }),
  ],
  cloudProjects: [
    hubProject({
      projectId: "c/sky race",
      name: "Sky Race",
      engine: "threejs",
      deliveryMode: "",
      primaryAction: "download",
      localPath: null,
      connectProjectBinding: { status: "error", localRootPath: null },
    }),
    hubProject({ projectId: "c-site", name: "Site", generationTier: "web", primaryAction: "download" }),
  ],
};

const workspace = workspaceSnapshot(ROOT, {
  settings: { customRoots: ["c:\\users\\dev\\orbit\\", "", "D:/games/drift"], globalApproveAll: false },
});

async function projectsPanel(overrides: Record<string, unknown> = {}, height?: number): Promise<PageBridge> {
  const replies = signedInReplies({ project_hub_snapshot: { ok: hub }, workspace_snapshot: { ok: workspace }, ...overrides });
  const bridge = await openWorkspace(harness, replies, { height });
  await bridge.page.click(".nav-tab >> text=Projects");
  await bridge.page.waitForSelector(".project-stack");
  return bridge;
}

interface CardView {
  classes: string;
  title: string;
  pills: string[];
  buttons: string[];
  meta: string[];
}

// A card as a person reads it: pills with their tone, buttons with their state.
function cards(bridge: PageBridge): Promise<CardView[]> {
  return bridge.page.$$eval(".project-stack > .project-card:not(.game-workflow-card)", (elements) =>
    elements.map((card) => ({
      classes: card.className,
      title: card.querySelector(".project-title")?.textContent ?? "",
      pills: [...card.querySelectorAll(".status-pill, .mono-badge")].map((pill) => `${pill.textContent}(${pill.className})`),
      buttons: [...card.querySelectorAll(".project-actions button")].map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? "[off]" : ""}`),
      meta: [...card.querySelectorAll(".mono-meta, .iteration-copy, .iteration-list-item, .project-meta")].map((m) => m.textContent ?? ""),
    })),
  );
}

describe("projects panel", () => {
  it("groups folders, game projects, downloads and cloud builds", async () => {
    // tall enough to show the whole stack in the screenshot
    const bridge = await projectsPanel({}, 2600);
    expect(await bridge.page.textContent(".root-chip")).toBe(ROOT);
    expect(await bridge.page.$$eval(".project-section-label", (labels) => labels.map((l) => l.textContent))).toEqual([
      "Recent Folders",
      "Game Iteration",
      "Downloaded",
      "Cloud Game Builds",
    ]);
    const [open, recentAttached, recentSaved, orbit, drift, ghost, notes, old, sky, ...rest] = await cards(bridge);
    expect(open.buttons).toEqual(["Open Folder…"]);
    expect(open.meta).toContain("or pick a recent root below");
    // the stored root differs only in case, slash direction and a trailing separator
    expect([recentAttached.title, recentAttached.classes, recentAttached.pills, recentAttached.buttons]).toEqual([
      "orbit",
      "project-card active-project",
      ["Attached(status-pill)"],
      ["Refresh", "Reveal"],
    ]);
    expect([recentSaved.title, recentSaved.pills, recentSaved.buttons]).toEqual(["drift", ["Saved(status-pill muted)"], ["Open", "Reveal"]]);

    expect(orbit.classes).toBe("project-card game-project-card active-project");
    expect(orbit.pills).toEqual([
      "Godot(mono-badge)",
      "Best with Rivedar Ererera(status-pill)",
      "Binding: Bound(status-pill)",
      "Session: Paused(status-pill muted)",
      "Validation: Failed(status-pill danger)",
      "Brelna Starter(mono-badge)",
    ]);
    expect(orbit.buttons).toEqual(["Launch", "Reveal", "Resume", "Patch", "Validate", "Snapshot"]);
    expect(orbit.meta.slice(0, 3)).toEqual(["Game project ready for Rivedar Ererera.", ROOT, "Waiting on playtest"]);
    expect(orbit.meta.filter((m) => /^d\d$/.test(m))).toEqual(["d1", "d2", "d3"]);
    expect(orbit.meta.filter((m) => m.startsWith("Snap ")).length).toBe(4);
    expect(orbit.meta.find((m) => m.startsWith("Snap 1"))).toMatch(/^Snap 1 · Manual Save · .*2023/);

    // no local path: the binding's folder stands in for it
    expect(drift.pills).toEqual([
      "UE5(mono-badge)",
      "Advanced(status-pill warn)",
      "Binding: Launch Ready(status-pill)",
      "Session: Idle(status-pill muted)",
      "Validation: Unknown(status-pill muted)",
    ]);
    expect(drift.buttons).toEqual(["Launch", "Reveal", "Pause", "Patch", "Validate", "Snapshot"]);
    expect(drift.meta).toContain("D:/games/drift");
    expect(ghost.buttons).toEqual(["Launch", "Pause[off]", "Patch[off]", "Validate[off]", "Snapshot[off]"]);
    expect(ghost.pills[0]).toBe("S&Box(mono-badge)");
    expect(ghost.meta).toContain("Spooky");

    expect([notes.title, notes.pills, notes.buttons]).toEqual(["Notes app", ["Local(status-pill muted)", "web(mono-badge)"], ["Continue"]]);
    expect([old.pills, old.buttons, old.meta[0]]).toEqual([
      ["Cloud(status-pill muted)", "project(mono-badge)"],
      ["Unavailable[off]"],
      "Project ready for local work.",
    ]);
    expect([sky.title, sky.pills, sky.buttons]).toEqual([
      "Sky Race",
      ["ThreeJS(mono-badge)", "Best for browser play(status-pill muted)", "Cloud(status-pill muted)", "Binding: Error(status-pill danger)"],
      ["Download"],
    ]);
    expect(rest).toEqual([]);
    expect(await bridge.page.getAttribute('.project-card >> text="Download"', "data-project-id")).toBe("c%2Fsky%20race");
    await bridge.screenshot("projects-panel");
  });

  it.each([
    ["an active root", workspaceSnapshot("C:\\work\\game"), emptyHub, "C:\\work\\game"],
    ["the projects root only", workspaceSnapshot(null), emptyHub, "Projects Root: C:/Users/dev/Documents/Brelna/Projects"],
    ["neither", workspaceSnapshot(null), { ...emptyHub, projectsRoot: "" }, "No local root attached."],
  ])("the root chip with %s", async (_name, ws, hubReply, chip) => {
    const bridge = await projectsPanel({ workspace_snapshot: { ok: ws }, project_hub_snapshot: { ok: hubReply } });
    expect(await bridge.page.textContent(".root-chip")).toBe(chip);
    const empty = await bridge.page.locator("text=Sign in or open a local folder to see your projects here.").count();
    expect(empty).toBe(ws.activeRoot ? 0 : 1);
    await bridge.page.context().close();
  });

  it.each([
    ["/home/dev/game", "/home/dev/game/", "Attached"],
    ["/home/dev/game", "/home/dev/Game", "Saved"],
  ])("a Linux root %s and the recent folder %s: %s", async (root, recent, pill) => {
    const ws = workspaceSnapshot(root, { settings: { customRoots: [recent] } });
    const bridge = await projectsPanel({ workspace_snapshot: { ok: ws }, project_hub_snapshot: { ok: emptyHub } });
    expect(await bridge.page.textContent(".project-stack .project-card:nth-child(3) .status-pill")).toBe(pill);
    await bridge.page.context().close();
  });

  it("recent folders open through the screen with their path", async () => {
    const bridge = await projectsPanel({ open_connect_target: { ok: null } });
    await bridge.page.click('.project-card >> text="Open"');
    await bridge.waitForCall("open_connect_target");
    await bridge.page.click('.active-project >> text="Reveal"');
    await bridge.waitForCall("open_connect_target", 2);
    expect((await bridge.commands("open_connect_target")).map((call) => call.args)).toEqual([
      { target: "D:/games/drift" },
      { target: "c:\\users\\dev\\orbit\\" },
    ]);
  });

  it("one iteration action at a time, then its notice", async () => {
    const bridge = await projectsPanel({ update_game_iteration_session: { hold: true } });
    await bridge.page.click(`.game-project-card:has-text("Drift") >> text="Validate"`);
    await bridge.waitForCall("update_game_iteration_session");
    const iteration = () =>
      bridge.page.$$eval(".game-project-card .project-actions button:not([data-action])", (buttons) =>
        buttons.map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? "[off]" : ""}`),
      );
    expect((await iteration()).filter((label) => !label.endsWith("[off]"))).toEqual([]);
    expect((await iteration()).filter((label) => label.startsWith("Validating"))).toEqual(["Validating...[off]"]);
    await bridge.page.click(".game-builder-toggle");
    expect(await bridge.page.isEnabled("button[type=submit]")).toBe(true);
    expect((await bridge.commands("update_game_iteration_session"))[0].args).toEqual({ apiBaseUrl: API, projectId: "p-drift", action: "validate" });
    await bridge.release("update_game_iteration_session", { ok: hub });
    await bridge.page.waitForSelector(".notice.success");
    expect(await bridge.notice()).toBe("success: Drift: Validate updated.");
    expect((await iteration()).filter((label) => label.endsWith("[off]")).length).toBe(4);

    await bridge.setReply("update_game_iteration_session", { error: "" });
    await bridge.page.click(".game-project-card:has-text('Orbit') >> text=Resume");
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.notice()).toBe("error: Could not resume this game project.");
  });

  it("creates a starter project with the form's values", async () => {
    const bridge = await projectsPanel({ create_local_game_project: [{ hold: true }, { error: "Failed to create C:/x: denied" }] });
    const toggle = bridge.page.locator(".game-builder-toggle");
    expect(await toggle.getAttribute("aria-expanded")).toBe("false");
    await toggle.click();
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");
    expect(await bridge.page.getAttribute(".game-workflow-card", "class")).toBe("project-card game-workflow-card open");
    await bridge.page.click(".game-shell-grid >> text=ThreeJS");
    await bridge.page.click(".game-shell-grid >> text=Template");
    await bridge.page.fill("input[placeholder='3d.city / city-builder-starter']", "city");
    await bridge.page.fill("input[placeholder^='Build the game']", "a racer");
    await bridge.screenshot("projects-scaffold-form");
    await bridge.page.click("text=Create Game Project");
    await bridge.waitForCall("create_local_game_project");
    expect(await bridge.page.textContent("button[type=submit]")).toBe("Creating...");
    expect(await bridge.page.isDisabled("button[type=submit]")).toBe(true);
    expect((await bridge.commands("create_local_game_project"))[0].args).toEqual({
      apiBaseUrl: API,
      projectName: "Didazur Threejs Starter",
      engine: "threejs",
      connectMode: "new_project",
      projectSource: "template",
      templateId: "city",
      starterIntent: "a racer",
    });
    await bridge.release("create_local_game_project", { ok: hub });
    await bridge.page.waitForSelector(".notice.success");
    expect(await bridge.notice()).toBe("success: Created Didazur Threejs Starter in Rivedar Ererera.");
    expect(await bridge.page.inputValue("input[placeholder='3d.city / city-builder-starter']")).toBe("");

    // a failure keeps what was typed; the engine and source stay as chosen
    await bridge.page.fill("input[placeholder='Dungeon Sprint']", "Orbit Two");
    await bridge.page.click("text=Create Game Project");
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.notice()).toBe("error: Failed to create C:/x: denied");
    expect(await bridge.page.inputValue("input[placeholder='Dungeon Sprint']")).toBe("Orbit Two");
    expect((await bridge.commands("create_local_game_project"))[1].args).toMatchObject({ projectName: "Orbit Two", engine: "threejs", templateId: null });
  });

  it("imports a folder picked with Browse", async () => {
    const bridge = await projectsPanel({ workspace_pick_folder: [{ ok: "D:/games/drift" }, { ok: null }], import_local_game_project: { ok: hub } });
    await bridge.page.click(".game-builder-toggle");
    await bridge.page.click("text=Import Existing");
    const sources = () =>
      bridge.page.$$eval(".game-shell-grid .field:nth-child(3) button", (buttons) =>
        buttons.map((b) => `${b.textContent}${b.classList.contains("active") ? "*" : ""}${(b as HTMLButtonElement).disabled ? "[off]" : ""}`),
      );
    expect(await sources()).toEqual(["Brelna Starter[off]", "Local Existing*", "Template"]);
    await bridge.page.click("text=Import Game Project");
    await bridge.page.waitForSelector(".notice.error");
    expect(await bridge.notice()).toBe("error: Choose a local folder before importing a game project.");
    await bridge.page.click(`text="Browse"`);
    await bridge.waitForAnswer("workspace_pick_folder");
    expect(await bridge.page.inputValue("input[placeholder='/home/.../MyGame']")).toBe("D:/games/drift");
    await bridge.page.click(`text="Browse"`);
    await bridge.waitForAnswer("workspace_pick_folder", 2);
    expect(await bridge.page.inputValue("input[placeholder='/home/.../MyGame']")).toBe("D:/games/drift");
    await bridge.page.fill("input[placeholder='/home/.../MyGame']", " D:/games/drift");
    await bridge.page.click(".game-shell-grid >> text=Template");
    await bridge.page.fill("input[placeholder='3d.city / city-builder-starter']", "t1");
    await bridge.screenshot("projects-import-form");
    await bridge.page.click("text=Import Game Project");
    await bridge.waitForAnswer("import_local_game_project");
    expect((await bridge.commands("import_local_game_project"))[0].args).toEqual({
      apiBaseUrl: API,
      localPath: " D:/games/drift",
      projectName: null,
      engine: "godot",
      connectMode: "import_existing",
      projectSource: "local_existing",
      templateId: "t1",
      starterIntent: null,
    });
    await bridge.page.waitForSelector(".notice.success");
    expect(await bridge.notice()).toBe("success: Imported drift into Rivedar Ererera.");
    expect(await bridge.page.inputValue("input[placeholder='/home/.../MyGame']")).toBe("");
    // back to a new project: the template source stays
    await bridge.page.click(".mode-btn >> text=New Project");
    expect(await sources()).toEqual(["Brelna Starter", "Local Existing", "Template*"]);
    await bridge.page.click(".game-shell-grid >> text=Local Existing");
    await bridge.page.click(".mode-btn >> text=Import Existing");
    await bridge.page.click(".mode-btn >> text=New Project");
    expect(await sources()).toEqual(["Brelna Starter*", "Local Existing", "Template"]);
  });
});
