import { describe, expect, it, vi } from "vitest";
import * as actions from "../../src/actions";
import { state, updateState, type AppState } from "../../src/state";
import { bridge } from "../support/unit-setup";
import {
  bridgeStatus,
  emptyHub,
  emptyMcp,
  emptySkills,
  signedInAuth,
  signedInReplies,
  signedOutAuth,
  workspaceSnapshot,
} from "../support/records";

const API = "http://127.0.0.1:47800";
const commands = () => bridge.calls.filter((call) => call.name !== "listen");
const sent = (name: string) => commands().filter((call) => call.name === name).map((call) => call.args);
const workspace = workspaceSnapshot("C:\\work\\game");

function composer(text = ""): HTMLTextAreaElement {
  const area = document.createElement("textarea");
  area.id = "chatComposer";
  area.value = text;
  document.body.append(area);
  return area;
}

describe("failure styles", () => {
  type Case = {
    name: string;
    run: () => Promise<unknown>;
    command: string;
    before?: Partial<AppState>;
    after: (s: AppState) => unknown;
    expected: unknown;
  };
  const cases: Case[] = [
    { name: "refreshAuth clears auth", run: actions.refreshAuth, command: "auth_status",
      before: { auth: signedInAuth }, after: (s) => s.auth, expected: null },
    { name: "refreshBridge clears bridge", run: actions.refreshBridge, command: "bridge_status",
      before: { bridge: bridgeStatus("needs_setup") as never }, after: (s) => s.bridge, expected: null },
    { name: "refreshBridgeReadiness clears bridge", run: actions.refreshBridgeReadiness, command: "bridge_refresh_readiness",
      before: { bridge: bridgeStatus("needs_setup") as never }, after: (s) => s.bridge, expected: null },
    { name: "refreshDesktopUpdateStatus clears the update", run: actions.refreshDesktopUpdateStatus,
      command: "desktop_update_status", before: { desktopUpdate: { status: "idle" } }, after: (s) => s.desktopUpdate, expected: null },
    { name: "checkDesktopUpdates is silent", run: () => actions.checkDesktopUpdates(), command: "desktop_update_check",
      before: { desktopUpdate: { status: "idle" } }, after: (s) => [s.desktopUpdate, s.notice], expected: [{ status: "idle" }, null] },
    { name: "installDesktopUpdate is silent", run: actions.installDesktopUpdate, command: "desktop_update_install",
      before: { desktopUpdate: { status: "available" } }, after: (s) => [s.desktopUpdate, s.notice], expected: [{ status: "available" }, null] },
    { name: "refreshConnections is silent", run: actions.refreshConnections, command: "workspace_connections_snapshot",
      before: { workspace }, after: (s) => [s.workspace, s.notice], expected: [workspace, null] },
    { name: "refreshMcp shows the failure", run: actions.refreshMcp, command: "mcp_snapshot",
      after: (s) => s.notice, expected: { type: "error", text: "boom" } },
    { name: "refreshSessions empties the list", run: actions.refreshSessions, command: "workspace_agent_list_sessions",
      before: { workspace, sessions: [{ sessionId: "a" }], activeSessionId: "a" },
      after: (s) => [s.sessions, s.activeSessionId], expected: [[], "a"] },
  ];
  it.each(cases)("$name", async ({ run, command, before, after, expected }) => {
    if (before) updateState(before);
    bridge.setReply(command, { error: "boom" });
    await run();
    expect(after(state.value)).toEqual(expected);
  });

  it.each([
    ["refreshHub", actions.refreshHub, "project_hub_snapshot"],
    ["refreshWorkspace", actions.refreshWorkspace, "workspace_snapshot"],
    ["loadSession", () => actions.loadSession("s1"), "workspace_agent_get_session"],
    ["openTarget", () => actions.openTarget("C:\\work"), "open_connect_target"],
    ["signInWithPassword", () => actions.signInWithPassword("a@b.c", "pw"), "auth_sign_in_password"],
    ["sendMagicLink", () => actions.sendMagicLink("a@b.c"), "auth_send_magic_link"],
  ])("%s passes its failure to the caller", async (_name, run, command) => {
    bridge.setReply(command, { error: "Login required before loading projects" });
    await expect(run()).rejects.toBe("Login required before loading projects");
  });

  it.each([
    ["", "Could not open that folder."],
    ["Path is outside the workspace", "Path is outside the workspace"],
  ])("a notice shows the failure text %j, or the fallback when it is empty", async (failure, text) => {
    bridge.setReply("workspace_list_directory", { error: failure });
    await actions.loadDirectory("C:\\work");
    expect(state.value.notice).toEqual({ type: "error", text });
  });

  it.each([
    ["startMcpServer", () => actions.startMcpServer("blender"), "mcp_start_server", "Could not start blender."],
    ["stopMcpServer", () => actions.stopMcpServer("blender"), "mcp_stop_server", "Could not stop blender."],
    ["saveMcpServer", () => actions.saveMcpServer({ id: "x" }), "mcp_save_server", "Could not save MCP server."],
    ["removeMcpServer", () => actions.removeMcpServer("x"), "mcp_remove_server", "Could not remove MCP server."],
    ["removeSkill", () => actions.removeSkill("x"), "skills_remove", "Could not remove skill."],
    ["refreshSkills", actions.refreshSkills, "skills_snapshot", "Could not load skills."],
    ["startPreview", actions.startPreview, "workspace_start_dev_server", "Could not start the local preview."],
    ["stopPreview", actions.stopPreview, "workspace_stop_dev_server", "Could not stop the local preview."],
    ["saveSettings", () => actions.saveSettings({ trayKeepsRunning: true }), "workspace_update_settings", "Could not save settings."],
    ["installAgent", actions.installAgent, "workspace_agent_install", "Agent runtime preparation failed."],
    ["cancelAgentInstall", actions.cancelAgentInstall, "workspace_agent_cancel_install", "Could not cancel the agent install."],
    ["openFile", () => actions.openFile("C:\\a"), "workspace_read_file", "Could not open that file."],
    ["createPath", () => actions.createPath("C:\\a", "b", "file"), "workspace_create_path", "Could not create that path."],
    ["deletePath", () => actions.deletePath("C:\\a"), "workspace_delete_path", "Could not delete that path."],
    ["renamePath", () => actions.renamePath("C:\\a", "C:\\b"), "workspace_rename_path", "Could not rename that path."],
    ["revealPath", () => actions.revealPath("C:\\a"), "workspace_reveal_path", "Could not reveal that path."],
    ["openExternalPath", () => actions.openExternalPath("C:\\a"), "workspace_open_external", "Could not open externally."],
    ["searchWorkspace", () => actions.searchWorkspace("x"), "workspace_search_files", "Search failed."],
    ["attachFolder", actions.attachFolder, "workspace_pick_folder", "Could not attach that folder."],
    ["runSkill", () => actions.runSkill("lint"), "skills_run", "Skill lint failed."],
    ["pickChatAttachments", actions.pickChatAttachments, "workspace_pick_files", "Could not open the file picker."],
  ])("%s falls back to its own text", async (_name, run, command, fallback) => {
    updateState({ workspace, modal: "settings" });
    bridge.setReply(command, { error: "" });
    await run();
    expect(state.value.notice).toEqual({ type: "error", text: fallback });
  });
});

describe("argument objects", () => {
  it.each([
    ["checkDesktopUpdates", () => actions.checkDesktopUpdates(), "desktop_update_check",
      { apiBaseUrl: API, installIfAvailable: false }],
    ["refreshHub", actions.refreshHub, "project_hub_snapshot", { apiBaseUrl: API }],
    ["signInWithPassword keeps the texts as typed", () => actions.signInWithPassword(" a@b.c ", " pw "), "auth_sign_in_password",
      { supabaseUrl: "http://127.0.0.1:47801", supabaseAnonKey: expect.stringMatching(/^eyJ/), email: " a@b.c ", password: " pw " }],
    ["createPath joins with one backslash", () => actions.createPath("C:\\work\\game", "notes.md", "file"),
      "workspace_create_path", { path: "C:\\work\\game\\notes.md", kind: "file" }],
    ["createPath keeps the forward slashes the native side hands", () => actions.createPath("C:/work/game", "notes.md", "file"),
      "workspace_create_path", { path: "C:/work/game/notes.md", kind: "file" }],
    ["createPath under a Linux folder never adds a backslash", () => actions.createPath("/home/dev/game", "src", "directory"),
      "workspace_create_path", { path: "/home/dev/game/src", kind: "directory" }],
    ["searchWorkspace keeps the spaces", () => actions.searchWorkspace("  main  "), "workspace_search_files",
      { query: "  main  ", maxResults: 200 }],
    ["createLocalGameProject nulls empty optionals",
      () => actions.createLocalGameProject({ projectName: "Orbit", engine: "godot", connectMode: "new_project",
        projectSource: "brelna_starter", templateId: "", starterIntent: undefined }),
      "create_local_game_project",
      { apiBaseUrl: API, projectName: "Orbit", engine: "godot", connectMode: "new_project", projectSource: "brelna_starter",
        templateId: null, starterIntent: null }],
    ["importLocalGameProject nulls empty optionals",
      () => actions.importLocalGameProject({ localPath: "D:\\games\\orbit\\", projectName: "", engine: "ue5",
        connectMode: "import_existing", projectSource: "local_existing", templateId: "t1" }),
      "import_local_game_project",
      { apiBaseUrl: API, localPath: "D:\\games\\orbit\\", projectName: null, engine: "ue5", connectMode: "import_existing",
        projectSource: "local_existing", templateId: "t1", starterIntent: null }],
  ])("%s", async (_name, run, command, args) => {
    updateState({ workspace });
    bridge.setReply(command, { ok: emptyHub });
    bridge.setReply("workspace_snapshot", { ok: workspace });
    bridge.setReply("workspace_list_directory", { ok: [] });
    await run();
    expect(sent(command)).toEqual([args]);
  });

  it("runSkill sends one request with the open file and the active root", async () => {
    updateState({ workspace, fileContent: { path: "C:\\work\\game\\a.ts", name: "a.ts", content: "", binary: false, truncated: false } });
    bridge.setReply("skills_run", { ok: { skillId: "lint", prompt: "Lint it" } });
    expect(await actions.runSkill("lint")).toEqual({ skillId: "lint", prompt: "Lint it" });
    expect(sent("skills_run")).toEqual([{
      request: { skillId: "lint", filePath: "C:\\work\\game\\a.ts", selection: null, instructions: null, workspaceRoot: "C:\\work\\game" },
    }]);
  });

  it("runSkillIntoChat puts the prompt into the composer and focuses it", async () => {
    const area = composer("old text");
    const seen: string[] = [];
    area.addEventListener("input", () => seen.push(area.value));
    bridge.setReply("skills_run", { ok: { skillId: "lint", prompt: "Lint src" } });
    await actions.runSkillIntoChat("lint", { selection: "x" });
    expect(area.value).toBe("Lint src");
    expect(seen).toEqual(["Lint src"]);
    expect(document.activeElement).toBe(area);
    expect(state.value.notice).toEqual({ type: "success", text: "Skill lint prepared. Review and send." });
    expect(sent("skills_run")[0]).toMatchObject({ request: { selection: "x", filePath: null, workspaceRoot: null } });
  });

  it("searchWorkspace with a blank query clears the hits and invokes nothing", async () => {
    updateState({ searchHits: [{ name: "a", path: "a", kind: "file" }], searchQuery: "a" });
    await actions.searchWorkspace("   ");
    expect(commands()).toEqual([]);
    expect([state.value.searchHits, state.value.searchQuery]).toEqual([[], ""]);
  });
});

describe("multi-step actions", () => {
  it("attachFolder with the picker cancelled changes nothing", async () => {
    for (const reply of [null, ""]) {
      bridge.setReply("workspace_pick_folder", { ok: reply });
      await actions.attachFolder();
    }
    expect(commands().map((call) => call.name)).toEqual(["workspace_pick_folder", "workspace_pick_folder"]);
    expect(state.value.notice).toBeNull();
  });

  it("attachFolder keeps the new root when the re-read fails", async () => {
    const attached = workspaceSnapshot("D:\\games\\orbit");
    updateState({ previewSelection: { selector: "#a" } });
    bridge.setReply("workspace_pick_folder", { ok: "D:\\games\\orbit" });
    bridge.setReply("workspace_set_active_root", { ok: attached });
    bridge.setReply("workspace_snapshot", { error: "disk gone" });
    await actions.attachFolder();
    expect(sent("workspace_set_active_root")).toEqual([{ path: "D:\\games\\orbit" }]);
    expect(state.value.workspace).toEqual(attached);
    expect(state.value.previewSelection).toBeNull();
    expect(state.value.notice).toEqual({ type: "error", text: "disk gone" });
  });

  it("attachFolder names the folder on success", async () => {
    bridge.setReply("workspace_pick_folder", { ok: "D:\\games\\orbit\\" });
    bridge.setReply("workspace_set_active_root", { ok: workspace });
    bridge.setReply("workspace_snapshot", { ok: workspace });
    await actions.attachFolder();
    expect(state.value.notice).toEqual({ type: "success", text: "Attached orbit" });
  });

  it("createLocalGameProject keeps the new hub and shows no success when the re-read fails", async () => {
    const hub = { ...emptyHub, localProjects: [{ projectId: "p1" }] };
    bridge.setReply("create_local_game_project", { ok: hub });
    bridge.setReply("workspace_snapshot", { error: "later" });
    await expect(actions.createLocalGameProject({ projectName: "Orbit", engine: "godot", connectMode: "new_project",
      projectSource: "brelna_starter" })).rejects.toBe("later");
    expect(state.value.hub).toEqual(hub);
    expect(state.value.notice).toBeNull();
  });

  it.each([
    ["startPreview", actions.startPreview, "workspace_start_dev_server", { rootPath: "C:\\work\\game" }, "Local preview is starting."],
    ["stopPreview", actions.stopPreview, "workspace_stop_dev_server", undefined, null],
  ])("%s replaces only the preview entry", async (_name, run, command, args, notice) => {
    const preview = { running: true, ready: false, url: "http://127.0.0.1:39151" };
    updateState({ workspace });
    bridge.setReply(command, { ok: preview });
    await run();
    expect(sent(command)).toEqual([args]);
    expect(state.value.workspace).toEqual({ ...workspace, preview });
    expect(state.value.notice?.text ?? null).toBe(notice);
  });

  it("startPreview without an active root sends a null root and stores nothing", async () => {
    bridge.setReply("workspace_start_dev_server", { ok: { running: true } });
    await actions.startPreview();
    expect(sent("workspace_start_dev_server")).toEqual([{ rootPath: null }]);
    expect(state.value.workspace).toBeNull();
  });

  it("saveSettings sends the record itself, re-reads and closes the dialog", async () => {
    updateState({ modal: "settings" });
    bridge.setReply("workspace_update_settings", { ok: workspace.settings });
    bridge.setReply("workspace_snapshot", { ok: workspace });
    await actions.saveSettings({ trayKeepsRunning: true, startMinimized: false });
    expect(sent("workspace_update_settings")).toEqual([{ trayKeepsRunning: true, startMinimized: false }]);
    expect([state.value.modal, state.value.workspace, state.value.notice]).toEqual([null, workspace, { type: "success", text: "Settings saved." }]);
  });

  it("saveSettings that fails keeps the dialog open", async () => {
    updateState({ modal: "settings" });
    bridge.setReply("workspace_update_settings", { error: "read-only" });
    await actions.saveSettings({});
    expect(state.value.modal).toBe("settings");
  });

  it("startMcpServer reads the list again and reports the start", async () => {
    bridge.setReply("mcp_start_server", { ok: emptyMcp });
    bridge.setReply("mcp_snapshot", { ok: { ...emptyMcp, servers: [{ id: "fetch" }] } });
    await actions.startMcpServer("fetch");
    expect(commands().map((call) => call.name)).toEqual(["mcp_start_server", "mcp_snapshot"]);
    expect(state.value.mcp).toEqual({ ...emptyMcp, servers: [{ id: "fetch" }] });
    expect(state.value.notice).toEqual({ type: "success", text: "Started MCP server fetch." });
  });

  it.each([
    [{ id: "fs", name: "File System" }, "Saved MCP server File System."],
    [{ id: "fs", name: "" }, "Saved MCP server fs."],
  ])("saveMcpServer names %j", async (config, text) => {
    bridge.setReply("mcp_save_server", { ok: emptyMcp });
    bridge.setReply("mcp_snapshot", { ok: emptyMcp });
    await actions.saveMcpServer(config);
    expect(sent("mcp_save_server")).toEqual([{ config }]);
    expect(state.value.notice?.text).toBe(text);
  });

  it("pickChatAttachments returns the picked paths, or none for a null reply", async () => {
    bridge.setReply("workspace_pick_files", [{ ok: ["C:\\a.png", "C:\\b.txt"] }, { ok: null }]);
    expect(await actions.pickChatAttachments()).toEqual(["C:\\a.png", "C:\\b.txt"]);
    expect(await actions.pickChatAttachments()).toEqual([]);
  });

  it("installAgent and cancelAgentInstall report their notices", async () => {
    bridge.setReply("workspace_agent_install", { ok: null });
    bridge.setReply("workspace_agent_cancel_install", { ok: null });
    bridge.setReply("workspace_snapshot", { ok: workspace });
    await actions.installAgent();
    expect(state.value.notice).toEqual({ type: "success",
      text: "Installing Brelna Agent in the bubblewrap sandbox — this can take a few minutes. You can keep using the app." });
    await actions.cancelAgentInstall();
    expect(state.value.notice).toEqual({ type: "warn", text: "Cancelling the agent install. Give it a moment to clean up." });
  });
});

describe("files", () => {
  const file = { path: "C:\\work\\game\\a.ts", name: "a.ts", content: "one", binary: false, truncated: false };

  it("openFile keeps the draft, or none for a binary file", async () => {
    bridge.setReply("workspace_read_file", [{ ok: file }, { ok: { ...file, binary: true, content: "AAEC" } }]);
    await actions.openFile(file.path);
    expect([state.value.fileDraft, state.value.fileDirty]).toEqual(["one", false]);
    await actions.openFile(file.path);
    expect(state.value.fileDraft).toBeNull();
  });

  it("setFileDraft marks the editor dirty only when the text differs", () => {
    actions.setFileDraft("x");
    expect(state.value.fileDirty).toBe(false);
    updateState({ fileContent: file });
    actions.setFileDraft("two");
    expect(state.value.fileDirty).toBe(true);
    actions.setFileDraft("one");
    expect(state.value.fileDirty).toBe(false);
  });

  it.each([
    ["a binary file", { ...file, binary: true }, "Editing binary files in-place is not yet supported."],
    ["a truncated file", { ...file, truncated: true }, null],
  ])("saveActiveFile writes nothing for %s", async (_name, content, notice) => {
    updateState({ fileContent: content, fileDraft: "changed" });
    await actions.saveActiveFile();
    expect(commands()).toEqual([]);
    expect(state.value.notice?.text ?? null).toBe(notice);
  });

  it("saveActiveFile writes, reads back and names the file", async () => {
    updateState({ fileContent: file, fileDraft: "two", fileDirty: true });
    bridge.setReply("workspace_write_file", { ok: { path: file.path, name: "a.ts", sizeBytes: 3, binary: false } });
    bridge.setReply("workspace_read_file", { ok: { ...file, content: "two\n" } });
    await actions.saveActiveFile();
    expect(sent("workspace_write_file")).toEqual([{ path: file.path, content: "two", encoding: "utf8" }]);
    expect(sent("workspace_read_file")).toEqual([{ path: file.path }]);
    expect([state.value.fileDraft, state.value.fileDirty, state.value.notice?.text]).toEqual(["two\n", false, "Saved a.ts"]);
  });

  it("deletePath reloads the folder and closes the deleted file", async () => {
    updateState({ currentDirectory: "C:\\work\\game", fileContent: file, fileDraft: "one", fileDirty: true });
    bridge.setReply("workspace_delete_path", { ok: true });
    bridge.setReply("workspace_list_directory", { ok: [] });
    await actions.deletePath(file.path);
    expect(sent("workspace_list_directory")).toEqual([{ path: "C:\\work\\game" }]);
    expect([state.value.fileContent, state.value.fileDraft, state.value.fileDirty]).toEqual([null, null, false]);
    expect(state.value.notice).toEqual({ type: "success", text: "Deleted." });
  });
});

describe("sessions", () => {
  it.each([
    ["no workspace", null],
    ["no runtime", workspaceSnapshot("C:\\w", { agentRuntime: null })],
    ["runtime not installed", workspaceSnapshot("C:\\w", { agentRuntime: { runtimeInstalled: false } })],
  ])("refreshSessions with %s invokes nothing and drops the session", async (_name, ws) => {
    updateState({ workspace: ws, sessions: [{ sessionId: "a" }], activeSessionId: "a", activeSession: { sessionId: "a" } });
    await actions.refreshSessions();
    expect(commands()).toEqual([]);
    expect([state.value.sessions, state.value.activeSessionId, state.value.activeSession]).toEqual([[], null, null]);
  });

  it.each([
    ["a listed session stays", "a", "a"],
    ["an unlisted session is dropped", "gone", null],
  ])("%s", async (_name, active, expected) => {
    updateState({ workspace, activeSessionId: active, activeSession: { sessionId: active } });
    bridge.setReply("workspace_agent_list_sessions", { ok: [{ sessionId: "a", title: "A" }] });
    await actions.refreshSessions();
    expect(state.value.sessions).toEqual([{ sessionId: "a", title: "A" }]);
    expect(state.value.activeSessionId).toBe(expected);
  });

  it("loadSession clears a pending approval", async () => {
    updateState({ approvalRequest: { command: "x" }, pendingApprovalPrompt: "p" });
    bridge.setReply("workspace_agent_get_session", { ok: { sessionId: "s1", history: [] } });
    await actions.loadSession("s1");
    expect([state.value.activeSessionId, state.value.approvalRequest, state.value.pendingApprovalPrompt]).toEqual(["s1", null, null]);
  });
});

describe("sendChat", () => {
  const reply = (approvalRequest: unknown = null) => ({
    ok: { session: { sessionId: "s9", history: [] }, assistantMessage: "ok", approvalRequest, usage: null },
  });

  it("does nothing without a prompt or attachments", async () => {
    composer("   ");
    expect(await actions.sendChat(null, null, ["", ""])).toBe(false);
    expect(commands()).toEqual([]);
  });

  it("sends attachments alone with an empty message", async () => {
    updateState({ workspace });
    bridge.setReply("workspace_agent_send_message", reply());
    bridge.setReply("workspace_agent_list_sessions", { ok: [] });
    expect(await actions.sendChat(null, "", ["C:\\a.png"])).toBe(true);
    expect(sent("workspace_agent_send_message")).toEqual([{
      message: "", apiBaseUrl: API, sessionId: null, cwd: "C:\\work\\game", approvalMode: null, attachments: ["C:\\a.png"],
    }]);
  });

  it("prefaces a preview selection, then clears it and the composer", async () => {
    const area = composer("  make it red  ");
    updateState({ workspace, previewSelection: { selector: "#hero" }, pendingAttachments: ["C:\\x"] });
    bridge.setReply("workspace_agent_send_message", reply());
    bridge.setReply("workspace_agent_list_sessions", { ok: [{ sessionId: "s9" }] });
    await actions.sendChat();
    expect(sent("workspace_agent_send_message")[0]?.message).toBe(
      'Selected local preview target:\n{\n  "selector": "#hero"\n}\n\nUser request:\nmake it red',
    );
    expect(sent("workspace_agent_send_message")[0]?.attachments).toBeNull();
    expect([state.value.previewSelection, state.value.pendingAttachments, area.value]).toEqual([null, [], ""]);
    expect([state.value.activeSessionId, state.value.sessions, state.value.busy.chat]).toEqual(["s9", [{ sessionId: "s9" }], false]);
  });

  it("keeps what the resend needs while an approval is asked for", async () => {
    const area = composer("ignored");
    const request = { command: "rm -rf build", description: "clean", message: null };
    updateState({ workspace, previewSelection: { selector: "#hero" } });
    bridge.setReply("workspace_agent_send_message", reply(request));
    bridge.setReply("workspace_agent_list_sessions", { ok: [] });
    await actions.sendChat("once", " clean up ", ["C:\\a"]);
    expect(sent("workspace_agent_send_message")[0]).toMatchObject({ approvalMode: "once", attachments: ["C:\\a"] });
    expect(state.value.approvalRequest).toEqual(request);
    expect([state.value.pendingApprovalPrompt, state.value.pendingAttachments]).toEqual(["clean up", ["C:\\a"]]);
    expect(state.value.previewSelection).toEqual({ selector: "#hero" });
    expect(area.value).toBe("ignored");
  });

  it("is busy while the message is on its way and reports a failure", async () => {
    bridge.setReply("workspace_agent_send_message", { hold: true });
    const pending = actions.sendChat(null, "hi", ["C:\\a"]);
    await vi.waitFor(() => expect(bridge.heldCount("workspace_agent_send_message")).toBe(1));
    expect(state.value.busy.chat).toBe(true);
    updateState({ pendingAttachments: ["C:\\a"] });
    bridge.release("workspace_agent_send_message", { error: "" });
    expect(await pending).toBe(false);
    expect(state.value.busy.chat).toBe(false);
    expect(state.value.pendingAttachments).toEqual(["C:\\a"]);
    expect(state.value.notice).toEqual({ type: "error", text: "Brelna Agent could not process that request." });
  });
});

describe("sign-in state", () => {
  it("with a session reads everything in order, then starts the tool servers", async () => {
    for (const [name, reply] of Object.entries(signedInReplies())) bridge.setReply(name, reply as never);
    await actions.refreshSignedInState();
    await vi.waitFor(() => expect(commands().length).toBe(9));
    expect(commands().map((call) => call.name)).toEqual([
      "auth_status", "bridge_status", "project_hub_snapshot", "workspace_snapshot", "workspace_agent_list_sessions",
      "mcp_snapshot", "skills_snapshot", "mcp_autostart", "mcp_snapshot",
    ]);
    expect(state.value.skills).toEqual(emptySkills);
  });

  it("without a session resets the signed-in records", async () => {
    updateState({ hub: emptyHub, workspace, fileEntries: [{ name: "a", path: "a", kind: "file" }], fileDirty: true,
      mcp: emptyMcp, skills: emptySkills, sessions: [{ sessionId: "a" }], approvalRequest: { command: "x" } });
    bridge.setReply("auth_status", { ok: signedOutAuth });
    bridge.setReply("bridge_status", { ok: bridgeStatus("ready") });
    await actions.refreshSignedInState();
    const s = state.value;
    expect([s.hub, s.workspace, s.mcp, s.skills, s.approvalRequest, s.fileEntries, s.sessions, s.fileDirty])
      .toEqual([null, null, null, null, null, [], [], false]);
    expect(commands().map((call) => call.name)).toEqual(["auth_status", "bridge_status"]);
  });

  it("a failed hub read goes to the caller and stops the rest", async () => {
    for (const [name, reply] of Object.entries(signedInReplies())) bridge.setReply(name, reply as never);
    bridge.setReply("project_hub_snapshot", { error: "HTTP 500" });
    await expect(actions.refreshSignedInState()).rejects.toBe("HTTP 500");
    expect(sent("workspace_snapshot")).toEqual([]);
  });

  it("signOut resets the page whatever the native side answers", async () => {
    updateState({ auth: signedInAuth, workspace, hub: emptyHub, sessions: [{ sessionId: "a" }] });
    bridge.setReply("disconnect_device_local", { error: "offline" });
    bridge.setReply("auth_sign_out", { error: "keychain" });
    await actions.signOut();
    expect([state.value.auth, state.value.workspace, state.value.hub, state.value.sessions]).toEqual([null, null, null, []]);
    expect(commands().map((call) => call.name).sort()).toEqual(["auth_sign_out", "disconnect_device_local"]);
  });

  // The disconnect's offline report is signed with the secret that the sign-out clears.
  it.each([
    ["answers", { ok: null }],
    ["fails", { error: "not paired" }],
  ])("signOut signs out only after the disconnect %s", async (_name, reply) => {
    bridge.setReply("disconnect_device_local", { hold: true });
    bridge.setReply("auth_sign_out", { ok: signedOutAuth });
    const done = actions.signOut();
    await vi.waitFor(() => expect(sent("disconnect_device_local").length).toBe(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent("auth_sign_out")).toEqual([]);
    bridge.release("disconnect_device_local", reply);
    await done;
    expect(commands().map((call) => call.name)).toEqual(["disconnect_device_local", "auth_sign_out"]);
  });
});

describe("coalesced workspace re-read", () => {
  it("ten events within 150 ms give one read 200 ms after the first", async () => {
    vi.useFakeTimers();
    bridge.setReply("workspace_snapshot", { ok: workspace });
    for (let i = 0; i < 10; i++) {
      actions.scheduleWorkspaceRefresh();
      await vi.advanceTimersByTimeAsync(15);
    }
    expect(sent("workspace_snapshot").length).toBe(0);
    await vi.advanceTimersByTimeAsync(49);
    expect(sent("workspace_snapshot").length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent("workspace_snapshot").length).toBe(1);
    expect(state.value.workspace).toEqual(workspace);
    actions.scheduleWorkspaceRefresh();
    await vi.advanceTimersByTimeAsync(200);
    expect(sent("workspace_snapshot").length).toBe(2);
  });

  it("a failed re-read is ignored and the next event tries again", async () => {
    vi.useFakeTimers();
    bridge.setReply("workspace_snapshot", [{ error: "busy" }, { ok: workspace }]);
    actions.scheduleWorkspaceRefresh();
    await vi.advanceTimersByTimeAsync(200);
    expect(state.value.notice).toBeNull();
    actions.scheduleWorkspaceRefresh();
    await vi.advanceTimersByTimeAsync(200);
    expect(state.value.workspace).toEqual(workspace);
  });
});
