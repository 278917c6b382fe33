import { useEffect, useRef, useState } from "preact/hooks";
import {
  attachFolder,
  failureText,
  installAgent,
  invoke,
  loadSession,
  openTarget,
  pickChatAttachments,
  refreshSessions,
  sendChat,
  setNotice,
  startPreview,
  stopPreview,
  writeComposer,
} from "../actions";
import { Markdown } from "../markdown";
import { activeRoot, state, updateState, type AgentRuntimeState, type AgentSession } from "../state";
import { classifyApprovalScope, folderName, shortenPath } from "../utils";
import { Icon, type IconName } from "./icons";
import { InstallPanel } from "./InstallPanel";
import type { SidebarTab } from "./WorkspaceScreen";


export function runtimeDotClass(runtime: AgentRuntimeState | null | undefined): string {
  if (!runtime) return "yellow pulse";
  if (runtime.wslAvailable === false) return "red";
  if (runtime.runtimeInstalled !== true) return "yellow";
  if (runtime.installing === true) return "yellow pulse";
  return "green";
}

export function runtimeStatusLabel(runtime: AgentRuntimeState | null | undefined): string {
  if (runtime?.runtimeInstalled === true && runtime.installing !== true) return "Ready";
  if (runtime?.installing === true) return "Installing...";
  if (!runtime || runtime.wslAvailable === false) return "Bubblewrap required";
  return "Not installed";
}

// Both separators count, as paths may come from the picker or a drop.
export function attachmentName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

function mergeAttachments(paths: string[]): void {
  const merged = [...state.value.pendingAttachments];
  for (const path of paths) if (!merged.includes(path)) merged.push(path);
  updateState({ pendingAttachments: merged });
}

interface DroppedFile extends File {
  path?: string;
}

const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

function droppedPaths(event: DragEvent): string[] {
  const files = Array.from((event.dataTransfer?.files ?? []) as ArrayLike<DroppedFile>);
  return files.map((file) => (typeof file.path === "string" ? file.path.trim() : "")).filter((path) => path);
}

function newChat(): void {
  updateState({ activeSession: null, activeSessionId: null, approvalRequest: null, pendingApprovalPrompt: null });
}

async function forkSession(): Promise<void> {
  const sessionId = state.value.activeSessionId;
  if (!sessionId) return;
  try {
    const session = await invoke<AgentSession>("workspace_agent_fork_session", { sessionId, cwd: activeRoot.value });
    updateState({ activeSession: session, activeSessionId: session.sessionId });
    await refreshSessions();
  } catch (failure) {
    setNotice("error", failureText(failure) || "Could not fork session.");
  }
}

function openOnBrelna(): void {
  const project = state.value.workspace?.activeProject;
  const target = (project?.previewUrl as string | null | undefined) || (project?.publicPath as string | null | undefined);
  if (!target) {
    setNotice("error", "This project has no hosted Brelna URL yet. Run a cloud build first, then open it from here.");
    return;
  }
  void openTarget(target).catch(() => undefined);
}

function preparePublish(): void {
  const name = (state.value.workspace?.activeProject?.name as string | null | undefined) || "this project";
  writeComposer(
    `Prepare ${name} for publishing back to Brelna: summarize my local changes against the last synced build, list any breaking changes, and outline the exact commands to push the new build.`,
    true,
  );
}

function ApprovalBox() {
  const request = state.value.approvalRequest;
  if (!request) return null;
  const scope = classifyApprovalScope(request, activeRoot.value);
  return (
    <div class="approval-box">
      <strong>Approval needed — {scope} scope</strong>
      <p class="project-meta">{request.message || request.description || "Brelna Agent wants to run a guarded command."}</p>
      <pre>{request.command ?? ""}</pre>
      <div class="approval-actions">
        <button type="button" class="mini-btn" data-action="approve-once">
          Allow Once
        </button>
        <button type="button" class="mini-btn" data-action="approve-session">
          Allow for Session
        </button>
        <button type="button" class="mini-btn" data-action="approve-global">
          Always Allow
        </button>
        <button type="button" class="ghost-btn" data-action="deny-approval">
          Deny
        </button>
      </div>
    </div>
  );
}

interface QuickAction {
  icon: IconName;
  label: string;
  description: string;
  run(): void;
}

function Welcome({ openPanel }: { openPanel(panel: SidebarTab): void }) {
  const root = activeRoot.value;
  const actions: QuickAction[] = [
    ...(root
      ? []
      : [
          {
            icon: "plus" as const,
            label: "New Project",
            description: "Create or import a Godot, ThreeJS, or UE5 project",
            run: () => openPanel("projects"),
          },
          { icon: "folder" as const, label: "Open Folder", description: "Attach any local project folder", run: () => void attachFolder() },
        ]),
    { icon: "plug", label: "Didazur MCP", description: "Browser-use, Blender, UE5, and more", run: () => openPanel("mcp") },
    { icon: "bolt", label: "Run a Skill", description: "Refactor, fix bugs, write tests, and more", run: () => openPanel("skills") },
  ];
  return (
    <div class="agent-welcome">
      <div class="welcome-glow" />
      <div class="welcome-content">
        <p class="welcome-subtitle">
          {root
            ? `Working on ${folderName(root)}. Ask me to inspect, change, or run something.`
            : "Open a project to get started, or just ask me anything above."}
        </p>
        <div class="quick-actions">
          {actions.map((action) => (
            <button type="button" class="quick-action-card" key={action.label} onClick={action.run}>
              <span class="quick-action-icon">
                <Icon name={action.icon} />
              </span>
              <span class="quick-action-label">{action.label}</span>
              <span class="quick-action-desc">{action.description}</span>
            </button>
          ))}
        </div>
        {root ? (
          <div class="welcome-status">
            <span class="welcome-status-item">
              <span class="status-dot green" />
              {shortenPath(root, 50)}
            </span>
          </div>
        ) : null}
      </div>
    </div>
  );
}

function MessageList({ session }: { session: AgentSession }) {
  const history = session.history ?? [];
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [history.length]);
  return (
    <div class="agent-messages" ref={list}>
      {history.map((message, index) => {
        const assistant = message.role === "assistant";
        return (
          <article class={assistant ? "message assistant" : "message user"} key={index}>
            <span class="message-role">{assistant ? "Brelna Agent" : "You"}</span>
            <Markdown source={message.content ?? ""} />
          </article>
        );
      })}
    </div>
  );
}

export function AgentChat({ openPanel }: { openPanel(panel: SidebarTab): void }) {
  const [text, setText] = useState("");
  const [dragging, setDragging] = useState(false);
  const composer = useRef<HTMLTextAreaElement>(null);
  const header = useRef<HTMLDivElement>(null);
  const { workspace, sessions, activeSessionId, activeSession, approvalRequest, pendingAttachments, busy } = state.value;
  const runtime = workspace?.agentRuntime ?? null;
  const root = activeRoot.value;
  const project = workspace?.activeProject ?? null;
  const history = activeSession?.history ?? [];
  const showInstall = runtime !== null && (runtime.installing === true || (!!runtime.lastError && runtime.runtimeInstalled !== true));

  const send = async () => {
    const prompt = text.trim();
    const attachments = state.value.pendingAttachments;
    if (!prompt && !attachments.length) return;
    setText("");
    if (composer.current) composer.current.value = "";
    const sent = await sendChat(null, prompt, attachments);
    if (sent && !state.value.approvalRequest) updateState({ pendingAttachments: [] });
  };

  const attachByPicker = async () => {
    const paths = await pickChatAttachments();
    if (paths.length) mergeAttachments(paths);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void send();
    }
  };

  const onDragEnter = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.stopPropagation();
    setDragging(true);
  };
  const onDragOver = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
  };
  const onDragLeave = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    if (!header.current?.contains(event.relatedTarget as Node | null)) setDragging(false);
  };
  const onDrop = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.stopPropagation();
    setDragging(false);
    const paths = droppedPaths(event);
    if (!paths.length) {
      setNotice("error", "Could not read the dropped file paths. Use the paperclip button instead.");
      return;
    }
    mergeAttachments(paths);
  };

  const onSessionChange = (event: Event) => {
    const id = (event.currentTarget as HTMLSelectElement).value;
    if (!id) newChat();
    else void loadSession(id).catch(() => undefined);
  };

  const count = pendingAttachments.length;
  return (
    <main class="agent-main">
      <div
        ref={header}
        class={dragging ? "agent-header composer-drop-target" : "agent-header"}
        onDragEnter={onDragEnter}
        onDragOver={onDragOver}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
      >
        <div class="agent-brand-row">
          <div class="agent-avatar">
            <Icon name="spark" />
            <span class={`status-dot ${runtimeDotClass(runtime)}`} />
          </div>
          <div class="agent-brand-text">
            <span class="agent-name">Brelna Agent</span>
            <span class="agent-status-label">{runtimeStatusLabel(runtime)}</span>
          </div>
          {runtime && runtime.runtimeInstalled !== true && runtime.installing !== true ? (
            <button type="button" class="mini-btn" onClick={() => void installAgent()}>
              Install Agent
            </button>
          ) : null}
          <span class="agent-header-spacer" />
          <div class="agent-header-actions">
            <button type="button" class="mini-btn" onClick={newChat}>
              New Chat
            </button>
            <button type="button" class="mini-btn" disabled={!activeSessionId} onClick={() => void forkSession()}>
              Fork
            </button>
            {sessions.length ? (
              <select class="session-select" value={activeSessionId ?? ""} onChange={onSessionChange}>
                <option value="">New Chat</option>
                {sessions.map((session) => (
                  <option value={session.sessionId} key={session.sessionId}>
                    {session.title || "Session"}
                  </option>
                ))}
              </select>
            ) : null}
            <button type="button" class="mini-btn" onClick={() => updateState({ modal: "provider" })}>
              Provider
            </button>
            {root ? (
              workspace?.preview?.running === true ? (
                <button type="button" class="mini-btn" onClick={() => void stopPreview()}>
                  Stop Preview
                </button>
              ) : (
                <button type="button" class="mini-btn" onClick={() => void startPreview()}>
                  Start Preview
                </button>
              )
            ) : null}
            {project ? (
              <>
                <button type="button" class="mini-btn" title="Open this project on Brelna" onClick={openOnBrelna}>
                  Open on Brelna
                </button>
                <button type="button" class="mini-btn" title="Ask the agent to outline a publish-back" onClick={preparePublish}>
                  Publish…
                </button>
              </>
            ) : null}
          </div>
        </div>
        {count ? (
          <div class="composer-attachments">
            {pendingAttachments.map((path) => {
              const name = attachmentName(path);
              return (
                <span class="attachment-chip" title={path} key={path}>
                  <Icon name="paperclip" size={12} />
                  <span class="attachment-chip-name">{name}</span>
                  <button
                    type="button"
                    class="attachment-chip-remove"
                    aria-label={`Remove ${name}`}
                    onClick={() => updateState({ pendingAttachments: state.value.pendingAttachments.filter((p) => p !== path) })}
                  >
                    ×
                  </button>
                </span>
              );
            })}
          </div>
        ) : null}
        <div class="composer-input-row">
          <button
            type="button"
            class="composer-attach-btn"
            title="Attach files to this message"
            aria-label="Attach files"
            onClick={() => void attachByPicker()}
          >
            <Icon name="paperclip" />
          </button>
          <textarea
            ref={composer}
            id="chatComposer"
            class="composer-textarea"
            rows={2}
            placeholder={root ? `Ask about ${folderName(root)}, or type a command...` : "Ask Brelna Agent anything..."}
            value={text}
            onInput={(event) => setText(event.currentTarget.value)}
            onKeyDown={onKeyDown}
          />
          <button
            type="button"
            class="composer-send-btn"
            aria-label="Send"
            disabled={busy.chat || (!text.trim() && !count)}
            onClick={() => void send()}
          >
            <Icon name="send" />
          </button>
        </div>
        <p class="composer-hint">
          Ctrl+Enter to send
          {count ? ` · ${count} ${count === 1 ? "attachment" : "attachments"}` : ""}
        </p>
        {dragging ? (
          <div class="composer-drop-overlay">
            <span class="composer-drop-label">Drop files to attach</span>
          </div>
        ) : null}
      </div>
      {runtime && showInstall ? <InstallPanel agentRuntime={runtime} /> : null}
      <ApprovalBox />
      {!history.length && !approvalRequest ? <Welcome openPanel={openPanel} /> : null}
      {history.length ? <MessageList session={activeSession!} /> : null}
    </main>
  );
}
