import { installDesktopUpdate, refreshSignedInState, signOut } from "../actions";
import { activeRoot, state, updateState, type WorkspaceSnapshot } from "../state";

export function workspaceStatusCopy(workspace: WorkspaceSnapshot | null): string {
  if (!workspace?.activeRoot) return "Attach a local root";
  const preview = workspace.preview;
  if (preview?.running === true && preview.ready === true) return "Preview live";
  if (preview?.running === true) return "Preview starting";
  return "Project ready";
}

export function Topbar() {
  const { auth, workspace, desktopUpdate } = state.value;
  const showUpdate =
    desktopUpdate?.updateAvailable === true && desktopUpdate.status !== "downloading" && desktopUpdate.status !== "installing";
  return (
    <header class="topbar">
      <div class="brand-block">
        <span class="brand-mark" aria-hidden="true" />
        <div>
          <p class="eyebrow">Brelna Didazur</p>
          <p class="brand-title">Local command center</p>
        </div>
      </div>
      <div class="topbar-center">
        <span class={activeRoot.value ? "status-pill compact" : "status-pill compact muted"}>{workspaceStatusCopy(workspace)}</span>
        {showUpdate ? (
          <button type="button" class="topbar-btn accent" onClick={() => void installDesktopUpdate()}>
            Update Available
          </button>
        ) : null}
      </div>
      <div class="topbar-actions">
        <button type="button" class="topbar-btn" onClick={() => void refreshSignedInState().catch(() => undefined)}>
          Refresh
        </button>
        <button type="button" class="topbar-btn" onClick={() => updateState({ modal: "connections" })}>
          Connections
        </button>
        <button type="button" class="topbar-btn" onClick={() => updateState({ modal: "settings" })}>
          Settings
        </button>
        <span class="topbar-divider" />
        <span class="user-pill">{auth?.email || "Signed in"}</span>
        <button type="button" class="topbar-btn" onClick={() => void signOut()}>
          Sign out
        </button>
      </div>
    </header>
  );
}
