import { APP_API_BASE_URL, APP_SUPABASE_ANON_KEY, APP_SUPABASE_URL } from "./constants";
import {
  activeRoot,
  state,
  updateState,
  type AgentSession,
  type AgentSessionSummary,
  type AppState,
  type ApprovalRequest,
  type DesktopUpdateStatus,
  type FileEntry,
  type Json,
  type NoticeType,
  type ReadFileResult,
  type WorkspaceSnapshot,
} from "./state";
import { folderName, joinPath } from "./utils";

export type EventHandler = (event: { event: string; payload: unknown }) => void;

interface ShellApi {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: EventHandler): Promise<() => void>;
}

export function bindShell(scope: { __BRELNA__?: Partial<ShellApi> }): ShellApi {
  const shell = scope.__BRELNA__;
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    throw new Error("The Brelna Didazur shell runtime is unavailable: the page cannot reach the native side.");
  }
  return { invoke: shell.invoke.bind(shell), listen: shell.listen.bind(shell) };
}

const shell = bindShell(globalThis as { __BRELNA__?: Partial<ShellApi> });

type AppHub = NonNullable<typeof state.value.hub>;

export const invoke = <T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> =>
  shell.invoke(name, args) as Promise<T>;
export const listen = (name: string, handler: EventHandler): Promise<() => void> => shell.listen(name, handler);

// The shell rejects with one message string; anything else is read as text.
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return failure == null ? "" : String(failure);
}

export function setNotice(type: NoticeType, text: string): void {
  updateState({ notice: { type, text } });
}

async function withNotice<T>(fallback: string, run: () => Promise<T>): Promise<T | undefined> {
  try {
    return await run();
  } catch (failure) {
    setNotice("error", failureText(failure) || fallback);
    return undefined;
  }
}

async function ignoringFailure(run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
  } catch {
    // failures of this action are silent by design
  }
}

function replaceWorkspaceEntry(key: keyof WorkspaceSnapshot, value: unknown): void {
  const workspace = state.value.workspace;
  if (workspace) updateState({ workspace: { ...workspace, [key]: value as Json } });
}

// The composer lives in the agent area; actions reach it by its element id and
// announce the change with an input event so the view takes the new text.
export function writeComposer(text: string, focus: boolean): void {
  const composer = document.getElementById("chatComposer") as HTMLTextAreaElement | null;
  if (!composer) return;
  composer.value = text;
  composer.dispatchEvent(new Event("input", { bubbles: true }));
  if (focus) composer.focus();
}

// ---- status and snapshot readers

// Reads one status record into the state; a failed read leaves none.
async function readStatus<K extends "auth" | "bridge" | "desktopUpdate">(key: K, command: string): Promise<void> {
  try {
    updateState({ [key]: await invoke<AppState[K]>(command) } as Partial<AppState>);
  } catch {
    updateState({ [key]: null } as Partial<AppState>);
  }
}

export async function refreshAuth(): Promise<void> {
  await readStatus("auth", "auth_status");
}

export async function refreshBridge(): Promise<void> {
  await readStatus("bridge", "bridge_status");
}

export async function refreshBridgeReadiness(): Promise<void> {
  await readStatus("bridge", "bridge_refresh_readiness");
}

export async function refreshDesktopUpdateStatus(): Promise<void> {
  await readStatus("desktopUpdate", "desktop_update_status");
}

export async function checkDesktopUpdates(installIfAvailable = false): Promise<void> {
  await ignoringFailure(async () => {
    const reply = await invoke<DesktopUpdateStatus>("desktop_update_check", {
      apiBaseUrl: APP_API_BASE_URL,
      installIfAvailable,
    });
    updateState({ desktopUpdate: reply });
  });
}

export async function installDesktopUpdate(): Promise<void> {
  await ignoringFailure(async () => {
    updateState({ desktopUpdate: await invoke<DesktopUpdateStatus>("desktop_update_install") });
  });
}

export async function refreshHub(): Promise<void> {
  updateState({ hub: await invoke("project_hub_snapshot", { apiBaseUrl: APP_API_BASE_URL }) });
}

export async function refreshWorkspace(): Promise<void> {
  updateState({ workspace: await invoke<WorkspaceSnapshot>("workspace_snapshot", { apiBaseUrl: APP_API_BASE_URL }) });
}

export const WORKSPACE_REFRESH_DELAY_MS = 200;
let pendingEventRefresh: ReturnType<typeof setTimeout> | null = null;

// One re-read per burst of workspace events, 200 ms after the first of them.
export function scheduleWorkspaceRefresh(): void {
  if (pendingEventRefresh !== null) return;
  pendingEventRefresh = setTimeout(() => {
    pendingEventRefresh = null;
    void ignoringFailure(refreshWorkspace);
  }, WORKSPACE_REFRESH_DELAY_MS);
}

export async function refreshConnections(): Promise<void> {
  if (!state.value.workspace) return;
  await ignoringFailure(async () => {
    replaceWorkspaceEntry("connections", await invoke("workspace_connections_snapshot"));
  });
}

export async function refreshSessions(): Promise<void> {
  if (state.value.workspace?.agentRuntime?.runtimeInstalled !== true) {
    updateState({ sessions: [], activeSession: null, activeSessionId: null });
    return;
  }
  try {
    const sessions = await invoke<AgentSessionSummary[]>("workspace_agent_list_sessions");
    const activeId = state.value.activeSessionId;
    if (activeId && !sessions.some((session) => session.sessionId === activeId)) {
      updateState({ sessions, activeSession: null, activeSessionId: null });
    } else {
      updateState({ sessions });
    }
  } catch {
    updateState({ sessions: [] });
  }
}

export async function refreshMcp(): Promise<void> {
  await withNotice("Could not load MCP servers.", async () => {
    updateState({ mcp: await invoke("mcp_snapshot") });
  });
}

export async function refreshSkills(): Promise<void> {
  await withNotice("Could not load skills.", async () => {
    updateState({ skills: await invoke("skills_snapshot") });
  });
}

export async function autostartMcp(): Promise<void> {
  await ignoringFailure(async () => {
    await invoke("mcp_autostart");
    await refreshMcp();
  });
}

export async function refreshSignedInState(): Promise<void> {
  await refreshAuth();
  await refreshBridge();
  if (state.value.auth?.hasSession !== true) {
    updateState({
      hub: null,
      workspace: null,
      currentDirectory: null,
      fileContent: null,
      fileDraft: null,
      activeSession: null,
      activeSessionId: null,
      previewSelection: null,
      approvalRequest: null,
      mcp: null,
      skills: null,
      fileEntries: [],
      sessions: [],
      fileDirty: false,
    });
    return;
  }
  await refreshHub();
  await refreshWorkspace();
  await refreshSessions();
  await refreshMcp();
  await refreshSkills();
  void autostartMcp();
}

// ---- sign-in

export async function signInWithPassword(email: string, password: string): Promise<void> {
  await invoke("auth_sign_in_password", {
    supabaseUrl: APP_SUPABASE_URL,
    supabaseAnonKey: APP_SUPABASE_ANON_KEY,
    email,
    password,
  });
}

export async function sendMagicLink(email: string): Promise<void> {
  await invoke("auth_send_magic_link", {
    supabaseUrl: APP_SUPABASE_URL,
    supabaseAnonKey: APP_SUPABASE_ANON_KEY,
    email,
  });
}

export async function signOut(): Promise<void> {
  // The offline report of the disconnect is signed with the pairing secret,
  // which the sign-out clears: disconnect first, then sign out.
  await invoke("disconnect_device_local").catch(() => undefined);
  await invoke("auth_sign_out").catch(() => undefined);
  updateState({
    auth: null,
    hub: null,
    workspace: null,
    currentDirectory: null,
    fileContent: null,
    activeSession: null,
    activeSessionId: null,
    previewSelection: null,
    approvalRequest: null,
    fileEntries: [],
    sessions: [],
  });
}

// ---- workspace, projects and preview

export async function attachFolder(): Promise<void> {
  await withNotice("Could not attach that folder.", async () => {
    const folder = await invoke<string | null>("workspace_pick_folder");
    if (!folder) return;
    updateState({
      workspace: await invoke<WorkspaceSnapshot>("workspace_set_active_root", { path: folder }),
      previewSelection: null,
    });
    await refreshWorkspace();
    setNotice("success", `Attached ${folderName(folder)}`);
  });
}

const orNull = (text: string | null | undefined) => (text ? text : null);

export interface CreateProjectForm {
  projectName: string;
  engine: string;
  connectMode: string;
  projectSource: string;
  templateId?: string | null;
  starterIntent?: string | null;
}

export async function createLocalGameProject(form: CreateProjectForm): Promise<void> {
  const hub = await invoke("create_local_game_project", {
    apiBaseUrl: APP_API_BASE_URL,
    projectName: form.projectName,
    engine: form.engine,
    connectMode: form.connectMode,
    projectSource: form.projectSource,
    templateId: orNull(form.templateId),
    starterIntent: orNull(form.starterIntent),
  });
  updateState({ hub: hub as AppHub });
  await refreshWorkspace();
  setNotice("success", `Created ${form.projectName} in Rivedar Ererera.`);
}

export interface ImportProjectForm {
  localPath: string;
  projectName?: string | null;
  engine: string;
  connectMode: string;
  projectSource: string;
  templateId?: string | null;
  starterIntent?: string | null;
}

export async function importLocalGameProject(form: ImportProjectForm): Promise<void> {
  const hub = await invoke("import_local_game_project", {
    apiBaseUrl: APP_API_BASE_URL,
    localPath: form.localPath,
    projectName: orNull(form.projectName),
    engine: form.engine,
    connectMode: form.connectMode,
    projectSource: form.projectSource,
    templateId: orNull(form.templateId),
    starterIntent: orNull(form.starterIntent),
  });
  updateState({ hub: hub as AppHub });
  await refreshWorkspace();
  setNotice("success", `Imported ${folderName(form.localPath)} into Rivedar Ererera.`);
}

export async function updateGameIterationSession(projectId: string, action: string): Promise<void> {
  const hub = await invoke("update_game_iteration_session", { apiBaseUrl: APP_API_BASE_URL, projectId, action });
  updateState({ hub: hub as AppHub });
  await refreshWorkspace();
}

export async function startPreview(): Promise<void> {
  await withNotice("Could not start the local preview.", async () => {
    replaceWorkspaceEntry("preview", await invoke("workspace_start_dev_server", { rootPath: activeRoot.value }));
    setNotice("success", "Local preview is starting.");
  });
}

export async function stopPreview(): Promise<void> {
  await withNotice("Could not stop the local preview.", async () => {
    replaceWorkspaceEntry("preview", await invoke("workspace_stop_dev_server"));
  });
}

export async function openTarget(target: string): Promise<void> {
  await invoke("open_connect_target", { target });
}

export async function saveSettings(settings: Record<string, unknown>): Promise<void> {
  await withNotice("Could not save settings.", async () => {
    await invoke("workspace_update_settings", settings);
    await refreshWorkspace();
    updateState({ modal: null });
    setNotice("success", "Settings saved.");
  });
}

// ---- coding agent

export async function loadSession(sessionId: string): Promise<void> {
  const session = await invoke<AgentSession>("workspace_agent_get_session", { sessionId });
  updateState({ activeSession: session, activeSessionId: sessionId, approvalRequest: null, pendingApprovalPrompt: null });
}

interface AgentReply {
  session: AgentSession;
  approvalRequest?: ApprovalRequest | null;
}

export type ApprovalMode = "once" | "session" | "always";

// Tells the caller whether the message went out; failures end as a notice.
export async function sendChat(
  approvalMode?: ApprovalMode | null,
  promptOverride?: string | null,
  attachments?: string[] | null,
): Promise<boolean> {
  const composer = document.getElementById("chatComposer") as HTMLTextAreaElement | null;
  const rawPrompt = (promptOverride ? promptOverride : (composer?.value ?? "")).trim();
  const files = (attachments ?? []).filter((path) => path);
  if (!rawPrompt && files.length === 0) return false;
  const selection = state.value.previewSelection;
  const message =
    selection != null
      ? ["Selected local preview target:", JSON.stringify(selection, null, 2), "", "User request:", rawPrompt].join("\n")
      : rawPrompt;
  updateState({ busy: { ...state.value.busy, chat: true } });
  try {
    const reply = await invoke<AgentReply>("workspace_agent_send_message", {
      message,
      apiBaseUrl: APP_API_BASE_URL,
      sessionId: state.value.activeSessionId,
      cwd: activeRoot.value,
      approvalMode: approvalMode ?? null,
      attachments: files.length ? files : null,
    });
    const approvalRequest = reply.approvalRequest ?? null;
    updateState({ activeSession: reply.session, activeSessionId: reply.session.sessionId, approvalRequest });
    if (approvalRequest) {
      updateState({ pendingApprovalPrompt: rawPrompt, pendingAttachments: files });
    } else {
      updateState({ pendingApprovalPrompt: null, pendingAttachments: [], previewSelection: null });
      writeComposer("", false);
    }
    await refreshSessions();
    return true;
  } catch (failure) {
    setNotice("error", failureText(failure) || "Brelna Agent could not process that request.");
    return false;
  } finally {
    updateState({ busy: { ...state.value.busy, chat: false } });
  }
}

export async function pickChatAttachments(): Promise<string[]> {
  const picked = await withNotice("Could not open the file picker.", () => invoke<unknown>("workspace_pick_files"));
  return Array.isArray(picked) ? picked.filter((path): path is string => typeof path === "string") : [];
}

export async function installAgent(): Promise<void> {
  await withNotice("Agent runtime preparation failed.", async () => {
    await invoke("workspace_agent_install");
    await refreshWorkspace();
    setNotice("success", "Installing Brelna Agent in the bubblewrap sandbox — this can take a few minutes. You can keep using the app.");
  });
}

export async function cancelAgentInstall(): Promise<void> {
  await withNotice("Could not cancel the agent install.", async () => {
    await invoke("workspace_agent_cancel_install");
    await refreshWorkspace();
    setNotice("warn", "Cancelling the agent install. Give it a moment to clean up.");
  });
}

export interface SkillRunOptions {
  file?: string | null;
  selection?: string | null;
  instructions?: string | null;
}

interface SkillRunResult {
  prompt?: string | null;
  [key: string]: Json | undefined;
}

export async function runSkill(skillId: string, options: SkillRunOptions = {}): Promise<SkillRunResult | null> {
  try {
    return await invoke<SkillRunResult>("skills_run", {
      request: {
        skillId,
        filePath: options.file || state.value.fileContent?.path || null,
        selection: options.selection ?? null,
        instructions: options.instructions || null,
        workspaceRoot: activeRoot.value,
      },
    });
  } catch (failure) {
    setNotice("error", failureText(failure) || `Skill ${skillId} failed.`);
    return null;
  }
}

export async function runSkillIntoChat(skillId: string, options: SkillRunOptions = {}): Promise<void> {
  const result = await runSkill(skillId, options);
  if (!result) return;
  writeComposer(result.prompt ?? "", true);
  setNotice("success", `Skill ${skillId} prepared. Review and send.`);
}

// ---- files

export async function loadDirectory(path: string): Promise<void> {
  await withNotice("Could not open that folder.", async () => {
    const entries = await invoke<FileEntry[]>("workspace_list_directory", { path });
    updateState({ fileEntries: entries, currentDirectory: path, fileContent: null });
  });
}

export async function openFile(path: string): Promise<void> {
  await withNotice("Could not open that file.", async () => {
    const file = await invoke<ReadFileResult>("workspace_read_file", { path });
    updateState({ fileContent: file, fileDraft: file.binary ? null : file.content, fileDirty: false });
  });
}

export function setFileDraft(text: string): void {
  const file = state.value.fileContent;
  updateState({ fileDraft: text, fileDirty: file != null && text !== file.content });
}

export async function saveActiveFile(): Promise<void> {
  const file = state.value.fileContent;
  const draft = state.value.fileDraft;
  if (!file || draft == null) return;
  if (file.binary) {
    setNotice("error", "Editing binary files in-place is not yet supported.");
    return;
  }
  // Only the first part of a truncated file was read; writing it back would cut the file.
  if (file.truncated) return;
  await withNotice("Could not save that file.", async () => {
    await invoke("workspace_write_file", { path: file.path, content: draft, encoding: "utf8" });
    const reread = await invoke<ReadFileResult>("workspace_read_file", { path: file.path });
    updateState({ fileContent: reread, fileDraft: reread.content, fileDirty: false });
    setNotice("success", `Saved ${file.name}`);
  });
}

async function reloadCurrentDirectory(): Promise<void> {
  const current = state.value.currentDirectory;
  if (current) await loadDirectory(current);
}

export async function createPath(parent: string, name: string, kind: "file" | "directory"): Promise<void> {
  await withNotice("Could not create that path.", async () => {
    await invoke("workspace_create_path", { path: joinPath(parent, name), kind });
    await reloadCurrentDirectory();
    setNotice("success", `Created ${name}`);
  });
}

export async function deletePath(path: string): Promise<void> {
  await withNotice("Could not delete that path.", async () => {
    // Taken before the reload, which closes the editor's file record itself.
    const openPath = state.value.fileContent?.path;
    await invoke("workspace_delete_path", { path });
    await reloadCurrentDirectory();
    if (openPath === path) {
      updateState({ fileContent: null, fileDraft: null, fileDirty: false });
    }
    setNotice("success", "Deleted.");
  });
}

export async function renamePath(path: string, newPath: string): Promise<void> {
  await withNotice("Could not rename that path.", async () => {
    await invoke("workspace_rename_path", { path, newPath });
    await reloadCurrentDirectory();
    setNotice("success", "Renamed.");
  });
}

export async function revealPath(path: string): Promise<void> {
  await withNotice("Could not reveal that path.", () => invoke("workspace_reveal_path", { path }));
}

export async function openExternalPath(path: string): Promise<void> {
  await withNotice("Could not open externally.", () => invoke("workspace_open_external", { path }));
}

export async function searchWorkspace(query: string): Promise<void> {
  if (!query.trim()) {
    updateState({ searchHits: [], searchQuery: "" });
    return;
  }
  await withNotice("Search failed.", async () => {
    const hits = await invoke<FileEntry[]>("workspace_search_files", { query, maxResults: 200 });
    updateState({ searchHits: hits, searchQuery: query });
  });
}

// ---- tool servers and skills

export async function startMcpServer(id: string): Promise<void> {
  await withNotice(`Could not start ${id}.`, async () => {
    await invoke("mcp_start_server", { id });
    await refreshMcp();
    setNotice("success", `Started MCP server ${id}.`);
  });
}

export async function stopMcpServer(id: string): Promise<void> {
  await withNotice(`Could not stop ${id}.`, async () => {
    await invoke("mcp_stop_server", { id });
    await refreshMcp();
  });
}

export async function saveMcpServer(config: { id: string; name?: string | null; [key: string]: unknown }): Promise<void> {
  await withNotice("Could not save MCP server.", async () => {
    await invoke("mcp_save_server", { config });
    await refreshMcp();
    setNotice("success", `Saved MCP server ${config.name || config.id}.`);
  });
}

export async function removeMcpServer(id: string): Promise<void> {
  await withNotice("Could not remove MCP server.", async () => {
    await invoke("mcp_remove_server", { id });
    await refreshMcp();
    setNotice("success", `Removed MCP server ${id}.`);
  });
}

export async function removeSkill(id: string): Promise<void> {
  await withNotice("Could not remove skill.", async () => {
    await invoke("skills_remove", { id });
    await refreshSkills();
    setNotice("success", `Removed skill ${id}.`);
  });
}
