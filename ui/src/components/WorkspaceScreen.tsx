import type { ComponentType } from "preact";
import { useState } from "preact/hooks";
import { invoke, openTarget, refreshSignedInState, refreshWorkspace, sendChat, type ApprovalMode } from "../actions";
import { APP_API_BASE_URL } from "../constants";
import { state, updateState, type AppState, type ModalName } from "../state";
import { decode } from "../utils";
import { AgentChat } from "./AgentChat";
import { ConnectionsModal } from "./ConnectionsModal";
import { FilesPanel } from "./FilesPanel";
import { McpPanel } from "./McpPanel";
import { ProjectsPanel } from "./ProjectsPanel";
import { ProviderModal } from "./ProviderModal";
import { SettingsModal } from "./SettingsModal";
import { SkillsPanel } from "./SkillsPanel";
import { Topbar } from "./Topbar";

export type SidebarTab = "projects" | "files" | "mcp" | "skills";

const TABS: [SidebarTab, string][] = [
  ["projects", "Projects"],
  ["files", "Files"],
  ["mcp", "MCP"],
  ["skills", "Skills"],
];

// The panels and dialogs the frame hosts, by the name that opens them.
export const SIDEBAR_PANELS: Partial<Record<SidebarTab, ComponentType>> = {
  projects: ProjectsPanel,
  files: FilesPanel,
  mcp: McpPanel,
  skills: SkillsPanel,
};
export const MODAL_VIEWS: Partial<Record<ModalName, ComponentType>> = {
  connections: ConnectionsModal,
  settings: SettingsModal,
  provider: ProviderModal,
};

async function replaceHubFrom(command: "download_project" | "launch_project", projectId: string): Promise<void> {
  const hub = await invoke<AppState["hub"]>(command, { apiBaseUrl: APP_API_BASE_URL, projectId });
  updateState({ hub });
  await refreshWorkspace();
}

async function resendWithApproval(mode: ApprovalMode): Promise<void> {
  const { pendingApprovalPrompt, pendingAttachments } = state.value;
  await sendChat(mode, pendingApprovalPrompt, pendingAttachments);
}

async function approveGlobally(): Promise<void> {
  await invoke("workspace_update_settings", { globalApproveAll: true });
  await refreshSignedInState();
  await resendWithApproval("always");
}

async function runScreenAction(action: string, element: Element): Promise<void> {
  const path = () => decode(element.getAttribute("data-path"));
  const projectId = () => decode(element.getAttribute("data-project-id"));
  switch (action) {
    case "open-root":
    case "reveal-root":
      return openTarget(path());
    case "approve-once":
      return resendWithApproval("once");
    case "approve-session":
      return resendWithApproval("session");
    case "approve-global":
      return approveGlobally();
    case "deny-approval":
      updateState({ approvalRequest: null, pendingApprovalPrompt: null });
      return;
    case "download":
      return replaceHubFrom("download_project", projectId());
    case "launch":
    case "continue":
      return replaceHubFrom("launch_project", projectId());
  }
}

function onScreenClick(event: MouseEvent): void {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const actionElement = target.closest("[data-action]");
  if (!actionElement) {
    if (target.closest("[data-close-modal]")) updateState({ modal: null });
    return;
  }
  const action = actionElement.getAttribute("data-action") ?? "";
  if (!action) return;
  // Failures of these direct calls end the action quietly; the state keeps what it had.
  void runScreenAction(action, actionElement).catch(() => undefined);
}

interface DroppedFile extends File {
  path?: string;
}

function droppedFolder(event: DragEvent): string | null {
  const files = Array.from((event.dataTransfer?.files ?? []) as ArrayLike<DroppedFile>);
  const file = files.find((candidate) => typeof candidate.path === "string" && candidate.path.trim() !== "");
  return file?.path ?? null;
}

export function WorkspaceScreen() {
  const [sidebarTab, setSidebarTab] = useState<SidebarTab | null>(null);
  const { modal } = state.value;
  const hasSession = () => state.value.auth?.hasSession === true;

  const onDragOver = (event: DragEvent) => {
    if (hasSession()) event.preventDefault();
  };
  const onDrop = (event: DragEvent) => {
    if (!hasSession()) return;
    event.preventDefault();
    const path = droppedFolder(event);
    if (!path) return;
    void invoke("workspace_set_active_root", { path })
      .then(() => refreshWorkspace())
      .catch(() => undefined);
  };

  const Panel = sidebarTab ? SIDEBAR_PANELS[sidebarTab] : undefined;
  const Dialog = modal ? MODAL_VIEWS[modal] : undefined;

  return (
    <section class="screen workspace-screen active" onClick={onScreenClick} onDragOver={onDragOver} onDrop={onDrop}>
      <Topbar />
      <nav class="workspace-nav">
        <div class="nav-tabs">
          {TABS.map(([tab, label]) => (
            <button
              type="button"
              key={tab}
              class={sidebarTab === tab ? "nav-tab active" : "nav-tab"}
              onClick={() => setSidebarTab(sidebarTab === tab ? null : tab)}
            >
              {label}
            </button>
          ))}
        </div>
        <div class="nav-actions">
          <button type="button" class="nav-tab" onClick={() => updateState({ modal: "connections" })}>
            Connections
          </button>
          <button type="button" class="nav-tab" onClick={() => updateState({ modal: "settings" })}>
            Settings
          </button>
        </div>
      </nav>
      <div class="workspace-layout">
        {sidebarTab ? (
          <aside class="sidebar-panel" data-panel={sidebarTab}>
            {Panel ? <Panel /> : null}
          </aside>
        ) : null}
        <AgentChat openPanel={setSidebarTab} />
      </div>
      {modal ? (
        <div class="modal-backdrop" data-modal={modal}>
          {Dialog ? <Dialog /> : null}
        </div>
      ) : null}
    </section>
  );
}
