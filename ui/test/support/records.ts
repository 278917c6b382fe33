// Sample records in the shapes the native side sends.

export const signedOutAuth = {
  hasSession: false,
  loginStatus: "login_required",
  userId: null,
  email: null,
  expiresAtEpochSec: null,
  receivedAtEpochSec: null,
  pendingEmail: null,
  lastError: null,
  lastEvent: null,
  callbackUrl: "http://127.0.0.1:38965/auth/callback",
  callbackReady: true,
  callbackPort: 38965,
  callbackLastError: null,
  sessionPersistence: "os-keychain (fallback memory)",
};

export const signedInAuth = {
  ...signedOutAuth,
  hasSession: true,
  loginStatus: "authenticated",
  userId: "user-1",
  email: "dev@example.com",
};

export function bridgeStatus(
  setupState: string,
  diagnostics: Record<string, unknown> = {},
  extra: Record<string, unknown> = {},
) {
  return {
    setupState,
    restartRequired: setupState === "restart_required",
    virtualizationStatus: (diagnostics.virtualizationStatus as string) ?? "enabled",
    diagnostics: {
      checkedAtEpochSec: 1700000000,
      virtualizationStatus: "enabled",
      virtualizationDetail: null,
      wslStatus: "ready",
      wslDetail: null,
      ...diagnostics,
    },
    runtimeReachability: "reachable",
    lastRuntimeReachableAtEpochSec: null,
    lastRuntimeError: null,
    bridgeVersion: "0.1.0",
    runtimeVersion: null,
    relayStarted: false,
    cloudflaredTunnelUrl: null,
    ...extra,
  };
}

export function updateStatus(status: string, extra: Record<string, unknown> = {}) {
  return {
    status,
    currentVersion: "0.1.0",
    latestVersion: null,
    notes: null,
    updateManifestUrl: "http://127.0.0.1:47800/api/v1/connect/desktop-updates/latest.json",
    checkedAtEpochSec: null,
    lastError: null,
    downloadedBytes: 0,
    contentLength: null,
    updateAvailable: false,
    autoUpdateEnabled: true,
    ...extra,
  };
}

export const emptyHub = { projectsRoot: "C:/Users/dev/Documents/Brelna/Projects", localProjects: [], cloudProjects: [], activeProject: null };

export function workspaceSnapshot(activeRoot: string | null, extra: Record<string, unknown> = {}) {
  return {
    settings: { customRoots: activeRoot ? [activeRoot] : [], globalApproveAll: false },
    activeRoot,
    activeProject: null,
    fileEntries: [],
    projectDetection: null,
    preview: { running: false, ready: false },
    connections: { runningApps: [] },
    agentRuntime: { wslAvailable: true, runtimeInstalled: true, installing: false, lastError: null },
    ...extra,
  };
}

export const emptyMcp = { servers: [], registryPath: "C:/Users/dev/.brelna/connect/mcp-servers.json", catalog: [] };
export const emptySkills = { skills: [], registryPath: "C:/Users/dev/.brelna/connect/skills.json" };

// Replies for a start-up that ends on the workspace screen.
export function signedInReplies(overrides: Record<string, unknown> = {}) {
  return {
    bridge_status: { ok: bridgeStatus("ready") },
    desktop_update_status: { ok: updateStatus("idle") },
    desktop_update_check: { ok: updateStatus("up_to_date") },
    auth_status: { ok: signedInAuth },
    project_hub_snapshot: { ok: emptyHub },
    workspace_snapshot: { ok: workspaceSnapshot("C:\\work\\game") },
    workspace_agent_list_sessions: { ok: [] },
    mcp_snapshot: { ok: emptyMcp },
    skills_snapshot: { ok: emptySkills },
    mcp_autostart: { ok: emptyMcp },
    ...overrides,
  };
}

export function hubProject(overrides: Record<string, unknown> = {}) {
  return {
    projectId: "p-orbit",
    name: "Orbit",
    summary: null,
    generationTier: "game",
    engine: "godot",
    deliveryMode: "connect",
    projectSource: "brelna_starter",
    primaryAction: "launch",
    localState: "ready",
    isActive: false,
    localPath: "C:/Users/dev/Documents/Brelna/Projects/orbit",
    connectProjectBinding: null,
    connectIterationSession: null,
    connectValidationSummary: null,
    connectSnapshots: [],
    ...overrides,
  };
}

export function fileEntry(path: string, kind: "file" | "directory", extra: Record<string, unknown> = {}) {
  const name = path.split(/[\\/]/).pop() ?? path;
  return { name, path, kind, hasChildren: false, sizeBytes: kind === "file" ? 0 : null, ...extra };
}

export function readFile(path: string, content: string, extra: Record<string, unknown> = {}) {
  const name = path.split(/[\\/]/).pop() ?? path;
  return {
    path,
    name,
    languageHint: "markdown",
    encoding: "utf8",
    content,
    sizeBytes: content.length,
    binary: false,
    truncated: false,
    mimeType: "text/markdown",
    ...extra,
  };
}

export function mcpServer(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name: id.charAt(0).toUpperCase() + id.slice(1),
    description: `${id} tools`,
    command: "npx",
    args: ["-y", `@modelcontextprotocol/server-${id}`],
    env: {},
    cwd: null,
    category: "core",
    icon: null,
    autoStart: false,
    enabled: true,
    builtIn: true,
    installHint: null,
    homepage: null,
    status: "stopped",
    running: false,
    startedAtEpochSec: null,
    tools: [],
    lastError: null,
    serverInfo: null,
    ...extra,
  };
}

export function skill(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name: id,
    description: "",
    category: "code",
    icon: null,
    systemPrompt: "",
    promptTemplate: "",
    shellCommand: null,
    allowedTools: [],
    requiredServers: [],
    enabled: true,
    builtIn: true,
    ...extra,
  };
}

export function agentRuntime(extra: Record<string, unknown> = {}) {
  return {
    wslAvailable: true,
    distro: "Ubuntu",
    defaultDistro: "Ubuntu",
    runtimeInstalled: true,
    installing: false,
    installPath: null,
    stateDbPath: null,
    runtimeBaseUrl: null,
    model: "brelna-agent",
    notes: [],
    lastError: null,
    installLog: [],
    installStartedAtEpochSec: null,
    ...extra,
  };
}

export function agentReply(session: { sessionId: string; history?: unknown[] }, approvalRequest: unknown = null) {
  return {
    session: { cwd: "", model: "brelna-agent", title: "", history: [], ...session },
    assistantMessage: "",
    approvalRequest,
    usage: null,
  };
}
