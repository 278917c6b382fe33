import { useState } from "preact/hooks";
import {
  attachFolder,
  createLocalGameProject,
  failureText,
  importLocalGameProject,
  invoke,
  setNotice,
  updateGameIterationSession,
} from "../actions";
import { activeRoot, state, type HubProject } from "../state";
import { folderName, formatTimestamp, humanizeToken, samePath, shortenPath } from "../utils";

type ConnectMode = "new_project" | "import_existing";
type ProjectSource = "brelna_starter" | "local_existing" | "template";
type IterationAction = "pause" | "resume" | "patch" | "validate" | "snapshot";

const ENGINES: [string, string][] = [
  ["godot", "Godot"],
  ["threejs", "ThreeJS"],
  ["ue5", "UE5"],
  ["sbox", "S&Box"],
];

const SOURCES: [ProjectSource, string][] = [
  ["brelna_starter", "Brelna Starter"],
  ["local_existing", "Local Existing"],
  ["template", "Template"],
];

const BUSY_LABELS: Record<IterationAction, string> = {
  pause: "Updating...",
  resume: "Updating...",
  patch: "Recording...",
  validate: "Validating...",
  snapshot: "Saving...",
};

const PRIMARY_LABELS: Record<string, string> = { download: "Download", continue: "Continue", launch: "Launch" };

export function renderIterationTone(status: string | null | undefined): string {
  const value = (status ?? "").toLowerCase();
  if (value === "failed" || value === "error") return "danger";
  if (value === "warning" || value === "patching" || value === "validating") return "warn";
  if (["running", "launch_ready", "bound", "passed"].includes(value)) return "";
  return "muted";
}

const pillClass = (tone: string) => (tone ? `status-pill ${tone}` : "status-pill");

export function engineLabel(engine: string): string {
  return ENGINES.find(([value]) => value === engine)?.[1] ?? humanizeToken(engine);
}

function EngineBadge({ engine }: { engine?: string | null }) {
  return engine ? <span class="mono-badge">{engineLabel(engine)}</span> : null;
}

function DeliveryPill({ mode }: { mode?: string | null }) {
  return mode === "connect" ? (
    <span class="status-pill">Best with Rivedar Ererera</span>
  ) : (
    <span class="status-pill muted">Best for browser play</span>
  );
}

function PrimaryButton({ project }: { project: HubProject }) {
  const action = project.primaryAction ?? "unavailable";
  return (
    <button
      type="button"
      class="mini-btn"
      data-action={action}
      data-project-id={encodeURIComponent(project.projectId)}
      disabled={action === "unavailable"}
    >
      {PRIMARY_LABELS[action] ?? "Unavailable"}
    </button>
  );
}

function RevealButton({ path }: { path: string }) {
  return (
    <button type="button" class="mini-btn" data-action="reveal-root" data-path={encodeURIComponent(path)}>
      Reveal
    </button>
  );
}

interface GameCardProps {
  project: HubProject;
  busy: string | null;
  onIterate(project: HubProject, action: IterationAction): void;
}

function GameProjectCard({ project, busy, onIterate }: GameCardProps) {
  const binding = project.connectProjectBinding;
  const session = project.connectIterationSession;
  const validation = project.connectValidationSummary;
  const snapshots = project.connectSnapshots ?? [];
  const localPath = project.localPath || binding?.localRootPath || "";
  const paused = session?.status === "paused";
  const note = session?.note || validation?.summary || project.summary || "Rivedar Ererera shell ready.";
  const iteration: [IterationAction, string][] = [
    [paused ? "resume" : "pause", paused ? "Resume" : "Pause"],
    ["patch", "Patch"],
    ["validate", "Validate"],
    ["snapshot", "Snapshot"],
  ];
  const statusPill = (label: string, status: string | null | undefined, fallback: string) => (
    <span class={pillClass(renderIterationTone(status))}>
      {label}: {humanizeToken(status || fallback)}
    </span>
  );
  return (
    <div class={project.isActive ? "project-card game-project-card active-project" : "project-card game-project-card"}>
      <div class="project-title-row">
        <div>
          <p class="project-title">{project.name}</p>
          <p class="project-meta">{project.summary || "Game project ready for Rivedar Ererera."}</p>
        </div>
        <div class="project-badge-row">
          <EngineBadge engine={project.engine} />
          {project.deliveryMode ? <DeliveryPill mode={project.deliveryMode} /> : null}
          {project.engine === "ue5" || project.engine === "sbox" ? <span class="status-pill warn">Advanced</span> : null}
        </div>
      </div>
      <div class="project-pill-row">
        {statusPill("Binding", binding?.status, "unbound")}
        {statusPill("Session", session?.status, "idle")}
        {statusPill("Validation", validation?.status, "unknown")}
        {project.projectSource ? <span class="mono-badge">{humanizeToken(project.projectSource)}</span> : null}
      </div>
      {localPath ? <p class="mono-meta">{shortenPath(localPath, 64)}</p> : null}
      <p class="project-meta">{note}</p>
      <div class="project-actions">
        <PrimaryButton project={project} />
        {localPath ? <RevealButton path={localPath} /> : null}
        {iteration.map(([action, label]) => (
          <button
            type="button"
            key={action}
            class="mini-btn"
            disabled={!localPath || busy !== null}
            onClick={() => onIterate(project, action)}
          >
            {busy === `${project.projectId}:${action}` ? BUSY_LABELS[action] : label}
          </button>
        ))}
      </div>
      <div class="iteration-grid">
        <div class="iteration-block">
          <p class="iteration-label">Validation Summary</p>
          <p class="iteration-copy">{validation?.summary || "No validation summary yet."}</p>
          {validation?.details?.length ? (
            <ul class="iteration-list">
              {validation.details.slice(0, 3).map((detail, index) => (
                <li class="iteration-list-item" key={index}>
                  {detail}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
        <div class="iteration-block">
          <p class="iteration-label">Snapshot History</p>
          {snapshots.length ? (
            <ul class="iteration-list">
              {snapshots.slice(0, 4).map((snapshot) => (
                <li class="iteration-list-item" key={snapshot.id}>
                  <strong>{snapshot.label}</strong> · {humanizeToken(snapshot.trigger)} · {formatTimestamp(snapshot.createdAt)}
                </li>
              ))}
            </ul>
          ) : (
            <p class="iteration-copy">No snapshots yet.</p>
          )}
        </div>
      </div>
    </div>
  );
}

function LocalProjectCard({ project }: { project: HubProject }) {
  const pill = project.isActive ? "Active" : project.localState === "ready" ? "Local" : "Cloud";
  return (
    <div class={project.isActive ? "project-card active-project" : "project-card"}>
      <div class="project-title-row">
        <div>
          <p class="project-title">{project.name}</p>
          <p class="project-meta">{project.summary || "Project ready for local work."}</p>
        </div>
        <div class="project-badge-row">
          <span class="status-pill muted">{pill}</span>
          <span class="mono-badge">{project.generationTier || "project"}</span>
        </div>
      </div>
      <div class="project-actions">
        <PrimaryButton project={project} />
      </div>
    </div>
  );
}

function CloudBuildCard({ project }: { project: HubProject }) {
  const bindingStatus = project.connectProjectBinding?.status;
  return (
    <div class="project-card">
      <div class="project-title-row">
        <div>
          <p class="project-title">{project.name}</p>
          <p class="project-meta">{project.summary || "Cloud game project."}</p>
        </div>
      </div>
      <div class="project-badge-row">
        <EngineBadge engine={project.engine} />
        <DeliveryPill mode={project.deliveryMode} />
        <span class="status-pill muted">Cloud</span>
        {bindingStatus ? (
          <span class={pillClass(renderIterationTone(bindingStatus))}>Binding: {humanizeToken(bindingStatus)}</span>
        ) : null}
      </div>
      <div class="project-actions">
        <PrimaryButton project={project} />
      </div>
    </div>
  );
}

interface ScaffoldProps {
  busy: string | null;
  setBusy(busy: string | null): void;
}

function ScaffoldCard({ busy, setBusy }: ScaffoldProps) {
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<ConnectMode>("new_project");
  const [engine, setEngine] = useState("godot");
  const [name, setName] = useState("");
  const [source, setSource] = useState<ProjectSource>("brelna_starter");
  const [templateId, setTemplateId] = useState("");
  const [intent, setIntent] = useState("");
  const [importFolder, setImportFolder] = useState("");
  const importing = mode === "import_existing";
  const submitting = busy === "project-shell";

  const chooseMode = (next: ConnectMode) => {
    setMode(next);
    if (next === "import_existing") setSource("local_existing");
    else if (source === "local_existing") setSource("brelna_starter");
  };

  const browse = async () => {
    try {
      const folder = await invoke<string | null>("workspace_pick_folder");
      if (folder) setImportFolder(folder);
    } catch (failure) {
      setNotice("error", failureText(failure) || "Could not open the folder picker.");
    }
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    const template = source === "template" ? templateId : null;
    if (importing && !importFolder.trim()) {
      setNotice("error", "Choose a local folder before importing a game project.");
      return;
    }
    setBusy("project-shell");
    try {
      if (!importing) {
        await createLocalGameProject({
          projectName: name.trim() || `Didazur ${humanizeToken(engine)} Starter`,
          engine,
          connectMode: mode,
          projectSource: source,
          templateId: template,
          starterIntent: intent,
        });
        setName("");
      } else {
        await importLocalGameProject({
          localPath: importFolder,
          projectName: name.trim() || null,
          engine,
          connectMode: mode,
          projectSource: source === "template" ? "local_existing" : source,
          templateId: template,
          starterIntent: intent,
        });
        setName("");
        setImportFolder("");
      }
      setTemplateId("");
      setIntent("");
    } catch (failure) {
      setNotice("error", failureText(failure) || "Could not update the Didazur game project shell.");
    } finally {
      setBusy(null);
    }
  };

  return (
    <div class={open ? "project-card game-workflow-card open" : "project-card game-workflow-card collapsed"}>
      <button type="button" class="game-builder-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>
          <span class="project-title">Scaffold a new game project</span>
          <span class="project-meta" style={{ display: "block", fontWeight: 400 }}>
            Optional. Generate a fresh Godot, ThreeJS, UE5, or S&amp;Box starter with the Didazur iteration loop wired in.
          </span>
        </span>
        <span class={open ? "game-builder-chevron open" : "game-builder-chevron"} aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <form onSubmit={submit}>
          <div class="project-actions">
            <button type="button" class={importing ? "mode-btn" : "mode-btn active"} onClick={() => chooseMode("new_project")}>
              New Project
            </button>
            <button type="button" class={importing ? "mode-btn active" : "mode-btn"} onClick={() => chooseMode("import_existing")}>
              Import Existing
            </button>
          </div>
          <div class="game-shell-grid">
            <div class="field">
              <span>Engine</span>
              <div class="project-actions">
                {ENGINES.map(([value, label]) => (
                  <button type="button" key={value} class={engine === value ? "mode-btn active" : "mode-btn"} onClick={() => setEngine(value)}>
                    {label}
                  </button>
                ))}
              </div>
            </div>
            <label class="field">
              <span>Project Name</span>
              <input
                type="text"
                value={name}
                placeholder={importing ? "Imported Project Name" : "Dungeon Sprint"}
                onInput={(event) => setName(event.currentTarget.value)}
              />
            </label>
            <div class="field">
              <span>Project Source</span>
              <div class="project-actions">
                {SOURCES.map(([value, label]) => (
                  <button
                    type="button"
                    key={value}
                    class={source === value ? "mode-btn active" : "mode-btn"}
                    disabled={importing && value === "brelna_starter"}
                    onClick={() => setSource(value)}
                  >
                    {label}
                  </button>
                ))}
              </div>
            </div>
            {importing ? (
              <div class="field">
                <span id="import-folder-label">Local Project Folder</span>
                <div style={{ display: "flex", gap: "6px" }}>
                  <input
                    type="text"
                    aria-labelledby="import-folder-label"
                    value={importFolder}
                    placeholder="/home/.../MyGame"
                    onInput={(event) => setImportFolder(event.currentTarget.value)}
                  />
                  <button type="button" class="mini-btn" onClick={() => void browse()}>
                    Browse
                  </button>
                </div>
              </div>
            ) : null}
            {source === "template" ? (
              <label class="field">
                <span>Template / Starter ID</span>
                <input
                  type="text"
                  value={templateId}
                  placeholder="3d.city / city-builder-starter"
                  onInput={(event) => setTemplateId(event.currentTarget.value)}
                />
              </label>
            ) : null}
            <label class="field">
              <span>Starter Intent</span>
              <input
                type="text"
                value={intent}
                placeholder="Build the game by playing and iterating in Rivedar Ererera"
                onInput={(event) => setIntent(event.currentTarget.value)}
              />
            </label>
          </div>
          <p class="project-meta">
            Godot and ThreeJS are the strongest first-wave lanes. UE5 and S&amp;Box are supported here as advanced local lanes, not
            the easiest starter path.
          </p>
          <div class="project-actions" style={{ marginTop: "12px" }}>
            <button type="submit" class="primary-btn" disabled={submitting}>
              {submitting ? (importing ? "Importing..." : "Creating...") : importing ? "Import Game Project" : "Create Game Project"}
            </button>
          </div>
        </form>
      ) : null}
    </div>
  );
}

export function ProjectsPanel() {
  const [busy, setBusy] = useState<string | null>(null);
  const { hub, workspace } = state.value;
  const root = activeRoot.value;
  const localProjects = hub?.localProjects ?? [];
  const cloudProjects = hub?.cloudProjects ?? [];
  const recent = ((workspace?.settings?.customRoots as string[] | undefined) ?? []).filter((path) => path);
  const games = localProjects.filter((project) => project.generationTier === "game");
  const others = localProjects.filter((project) => project.generationTier !== "game");
  const cloudGames = cloudProjects.filter((project) => project.generationTier === "game");

  const iterate = async (project: HubProject, action: IterationAction) => {
    setBusy(`${project.projectId}:${action}`);
    try {
      await updateGameIterationSession(project.projectId, action);
      setNotice("success", `${project.name}: ${humanizeToken(action)} updated.`);
    } catch (failure) {
      setNotice("error", failureText(failure) || `Could not ${action} this game project.`);
    } finally {
      setBusy(null);
    }
  };

  const rootChip = root
    ? shortenPath(root)
    : hub?.projectsRoot
      ? `Projects Root: ${shortenPath(hub.projectsRoot)}`
      : "No local root attached.";

  return (
    <section class="panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Projects</p>
          <h2>Open or Attach</h2>
        </div>
      </div>
      <p class="root-chip">{rootChip}</p>
      <div class="project-stack">
        <div class="project-card open-folder-card">
          <div class="project-title-row">
            <p class="project-title">Open a Folder</p>
            <span class="status-pill">Recommended</span>
          </div>
          <p class="project-meta">
            Point Brelna Agent at any folder on your machine. The engine, framework, and package manager are auto-detected from its
            contents — no setup required.
          </p>
          <div class="project-actions">
            <button type="button" class="primary-btn" onClick={() => void attachFolder()}>
              Open Folder…
            </button>
          </div>
          {recent.length ? <p class="project-meta">or pick a recent root below</p> : null}
        </div>
        {recent.length ? <p class="project-section-label">Recent Folders</p> : null}
        {recent.map((path) => {
          const attached = samePath(path, root);
          return (
            <div class={attached ? "project-card active-project" : "project-card"} key={path}>
              <div class="project-title-row">
                <div>
                  <p class="project-title">{folderName(path)}</p>
                  <p class="mono-meta">{shortenPath(path)}</p>
                </div>
                <span class={attached ? "status-pill" : "status-pill muted"}>{attached ? "Attached" : "Saved"}</span>
              </div>
              <div class="project-actions">
                <button type="button" class="mini-btn" data-action="open-root" data-path={encodeURIComponent(path)}>
                  {attached ? "Refresh" : "Open"}
                </button>
                <RevealButton path={path} />
              </div>
            </div>
          );
        })}
        {games.length ? <p class="project-section-label">Game Iteration</p> : null}
        {games.map((project) => (
          <GameProjectCard key={project.projectId} project={project} busy={busy} onIterate={(p, a) => void iterate(p, a)} />
        ))}
        {others.length ? <p class="project-section-label">Downloaded</p> : null}
        {others.map((project) => (
          <LocalProjectCard key={project.projectId} project={project} />
        ))}
        {cloudGames.length ? <p class="project-section-label">Cloud Game Builds</p> : null}
        {cloudGames.map((project) => (
          <CloudBuildCard key={project.projectId} project={project} />
        ))}
        <ScaffoldCard busy={busy} setBusy={setBusy} />
        {!localProjects.length && !cloudProjects.length && !recent.length ? (
          <p class="project-meta">Sign in or open a local folder to see your projects here.</p>
        ) : null}
      </div>
    </section>
  );
}
