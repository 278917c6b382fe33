import { computed, signal } from "@preact/signals";

// Records as the native side sends them; only the keys the page reads are typed.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface AuthStatus {
  hasSession: boolean;
  loginStatus: string;
  userId?: string | null;
  email?: string | null;
  callbackUrl: string;
  callbackReady: boolean;
  [key: string]: unknown;
}

export interface BridgeDiagnostics {
  virtualizationStatus?: string | null;
  virtualizationDetail?: string | null;
  wslStatus?: string | null;
  wslDetail?: string | null;
  [key: string]: unknown;
}

export interface BridgeStatus {
  setupState: string;
  runtimeReachability?: string | null;
  lastRuntimeError?: string | null;
  diagnostics?: BridgeDiagnostics | null;
  [key: string]: unknown;
}

export interface DesktopUpdateStatus {
  status: string;
  lastError?: string | null;
  updateAvailable?: boolean;
  [key: string]: unknown;
}

export interface PreviewStatus {
  running?: boolean;
  ready?: boolean;
  [key: string]: unknown;
}

export interface AgentRuntimeState {
  wslAvailable?: boolean;
  runtimeInstalled?: boolean;
  installing?: boolean;
  lastError?: string | null;
  installLog?: string[] | null;
  installStartedAtEpochSec?: number | null;
  [key: string]: unknown;
}

export interface ConnectorItem {
  id: string;
  label?: string | null;
  running?: boolean;
  detail?: string | null;
  [key: string]: unknown;
}

export interface RunningApp {
  name?: string | null;
  displayName?: string | null;
  mainWindowTitle?: string | null;
  [key: string]: unknown;
}

export interface ConnectionsSnapshot {
  connectors?: ConnectorItem[] | null;
  runningApps?: RunningApp[] | null;
  [key: string]: unknown;
}

export interface WorkspaceSnapshot {
  settings?: { [key: string]: Json };
  activeRoot?: string | null;
  activeProject?: { [key: string]: Json } | null;
  fileEntries?: FileEntry[];
  preview?: PreviewStatus | null;
  connections?: ConnectionsSnapshot | null;
  agentRuntime?: AgentRuntimeState | null;
  [key: string]: unknown;
}

export interface FileEntry {
  name: string;
  path: string;
  kind: string;
  hasChildren?: boolean;
  sizeBytes?: number | null;
  [key: string]: unknown;
}

export interface ReadFileResult {
  path: string;
  name: string;
  content: string;
  binary: boolean;
  truncated: boolean;
  languageHint?: string | null;
  sizeBytes?: number | null;
  mimeType?: string | null;
  [key: string]: unknown;
}

export interface AgentSessionSummary {
  sessionId: string;
  title?: string | null;
  [key: string]: unknown;
}

export interface AgentSession {
  sessionId: string;
  history?: { role?: string; content?: string | null; [key: string]: Json | undefined }[];
  [key: string]: unknown;
}

export interface ApprovalRequest {
  command?: string | null;
  description?: string | null;
  message?: string | null;
  [key: string]: unknown;
}

export interface HubProject {
  projectId: string;
  name: string;
  summary?: string | null;
  generationTier?: string | null;
  engine?: string | null;
  deliveryMode?: string | null;
  projectSource?: string | null;
  primaryAction?: string | null;
  localState?: string | null;
  isActive?: boolean;
  localPath?: string | null;
  connectProjectBinding?: { status?: string | null; localRootPath?: string | null } | null;
  connectIterationSession?: { status?: string | null; note?: string | null } | null;
  connectValidationSummary?: { status?: string | null; summary?: string | null; details?: string[] | null } | null;
  connectSnapshots?: { id: string; label?: string | null; trigger?: string | null; createdAt?: string | null }[] | null;
  [key: string]: unknown;
}

export interface ProjectHubSnapshot {
  projectsRoot?: string | null;
  localProjects?: HubProject[] | null;
  cloudProjects?: HubProject[] | null;
  [key: string]: unknown;
}

export interface McpTool {
  name: string;
  description?: string | null;
  [key: string]: unknown;
}

// A catalogue entry, or an installed server row with its status keys.
export interface McpServerRow {
  id: string;
  name: string;
  description?: string | null;
  category?: string | null;
  command?: string | null;
  args?: string[] | null;
  env?: Record<string, string> | null;
  enabled?: boolean;
  status?: string | null;
  tools?: McpTool[] | null;
  lastError?: string | null;
  [key: string]: unknown;
}

export interface McpSnapshot {
  servers?: McpServerRow[] | null;
  catalog?: McpServerRow[] | null;
  [key: string]: unknown;
}

export interface SkillTemplate {
  id: string;
  name: string;
  description?: string | null;
  category?: string | null;
  requiredServers?: string[] | null;
  builtIn?: boolean;
  [key: string]: unknown;
}

export interface SkillsSnapshot {
  skills?: SkillTemplate[] | null;
  [key: string]: unknown;
}

export type NoticeType = "success" | "error" | "warn";

export interface NoticeState {
  type: NoticeType;
  text: string;
}

export type ModalName = "connections" | "settings" | "provider";

export interface AppState {
  auth: AuthStatus | null;
  hub: ProjectHubSnapshot | null;
  workspace: WorkspaceSnapshot | null;
  bridge: BridgeStatus | null;
  currentDirectory: string | null;
  fileEntries: FileEntry[];
  fileContent: ReadFileResult | null;
  fileDirty: boolean;
  fileDraft: string | null;
  searchHits: FileEntry[];
  searchQuery: string;
  sessions: AgentSessionSummary[];
  activeSessionId: string | null;
  activeSession: AgentSession | null;
  modal: ModalName | null;
  previewSelection: Json | null;
  approvalRequest: ApprovalRequest | null;
  pendingApprovalPrompt: string | null;
  pendingAttachments: string[];
  notice: NoticeState | null;
  desktopUpdate: DesktopUpdateStatus | null;
  busy: { chat: boolean };
  mcp: McpSnapshot | null;
  skills: SkillsSnapshot | null;
}

export function initialAppState(): AppState {
  return {
    auth: null,
    hub: null,
    workspace: null,
    bridge: null,
    currentDirectory: null,
    fileEntries: [],
    fileContent: null,
    fileDirty: false,
    fileDraft: null,
    searchHits: [],
    searchQuery: "",
    sessions: [],
    activeSessionId: null,
    activeSession: null,
    modal: null,
    previewSelection: null,
    approvalRequest: null,
    pendingApprovalPrompt: null,
    pendingAttachments: [],
    notice: null,
    desktopUpdate: null,
    busy: { chat: false },
    mcp: null,
    skills: null,
  };
}

export const state = signal<AppState>(initialAppState());

// A shallow merge: nested records are replaced whole, never merged.
export function updateState(patch: Partial<AppState>): void {
  state.value = { ...state.value, ...patch };
}

export const activeRoot = computed<string | null>(() => state.value.workspace?.activeRoot ?? null);

export const signedIn = computed<boolean>(() => state.value.auth?.hasSession === true);

const BLOCKING_SETUP_STATES = ["needs_setup", "needs_permission", "restart_required", "setup_failed"];

export function isBridgeBlocked(bridge: BridgeStatus | null | undefined): boolean {
  return bridge != null && BLOCKING_SETUP_STATES.includes(bridge.setupState);
}

const startFailures = new WeakSet<AuthStatus>();

export function startFailureAuth(text: string): AuthStatus {
  const record = { hasSession: false, loginStatus: text, callbackUrl: "", callbackReady: false };
  startFailures.add(record);
  return record;
}

// The text of a failed start while its record stands in for the session.
export function startFailureText(auth: AuthStatus | null | undefined): string | null {
  return auth != null && startFailures.has(auth) ? auth.loginStatus : null;
}
