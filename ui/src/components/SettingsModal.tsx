import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { installAgent, saveSettings, signOut } from "../actions";
import { state, type AgentRuntimeState, type Json } from "../state";

type SwitchKey =
  | "globalApproveAll"
  | "askOnProjectScope"
  | "askOnMachineScope"
  | "trayKeepsRunning"
  | "runAtStartup"
  | "startMinimized"
  | "allowHardwareParticipation";

// Keys that are on unless stored as false; the others are on only when stored as true.
const ON_UNLESS_FALSE: SwitchKey[] = ["askOnMachineScope", "trayKeepsRunning"];
const SWITCH_KEYS: SwitchKey[] = [
  "globalApproveAll",
  "askOnProjectScope",
  "askOnMachineScope",
  "trayKeepsRunning",
  "runAtStartup",
  "startMinimized",
  "allowHardwareParticipation",
];

export function initialSwitches(settings: Record<string, Json> | null | undefined): Record<SwitchKey, boolean> {
  const values = {} as Record<SwitchKey, boolean>;
  for (const key of SWITCH_KEYS) {
    values[key] = ON_UNLESS_FALSE.includes(key) ? settings?.[key] !== false : settings?.[key] === true;
  }
  return values;
}

export function hermesStatusLabel(runtime: AgentRuntimeState | null | undefined): string {
  if (!runtime) return "Unknown";
  if (runtime.installing === true) return "Installing (bubblewrap)";
  if (runtime.runtimeInstalled === true) return "Ready (bubblewrap)";
  if (runtime.wslAvailable === true) return "Not installed";
  return "Bubblewrap unavailable";
}

export function hermesStatusTone(runtime: AgentRuntimeState | null | undefined): string {
  if (runtime?.runtimeInstalled === true) return "";
  if (runtime?.installing === true) return "muted";
  return "warn";
}

interface SwitchRowProps {
  label: string;
  description: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}

function SwitchRow({ label, description, checked, disabled, onChange }: SwitchRowProps) {
  return (
    <label class="setting-row">
      <span>
        <span class="setting-label">{label}</span>
        <span class="setting-desc" style={{ display: "block" }}>
          {description}
        </span>
      </span>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.currentTarget.checked)} />
    </label>
  );
}

function InfoRow({ label, description, children }: { label: string; description: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="setting-row">
      <span>
        <span class="setting-label">{label}</span>
        <span class="setting-desc" style={{ display: "block" }}>
          {description}
        </span>
      </span>
      <span style={{ display: "flex", alignItems: "center", gap: "6px" }}>{children}</span>
    </div>
  );
}

export function SettingsModal() {
  const { auth, workspace, mcp, skills } = state.value;
  const [switches, setSwitches] = useState(() => initialSwitches(workspace?.settings));
  const runtime = workspace?.agentRuntime ?? null;
  const servers = mcp?.servers ?? [];
  const running = servers.filter((server) => server.status === "running").length;
  const enabled = servers.filter((server) => server.enabled === true).length;
  const tone = hermesStatusTone(runtime);

  const toggle = (key: SwitchKey) => (checked: boolean) => setSwitches({ ...switches, [key]: checked });
  const row = (key: SwitchKey, label: string, description: string, disabled = false) => (
    <SwitchRow label={label} description={description} checked={switches[key]} disabled={disabled} onChange={toggle(key)} />
  );
  const save = () =>
    void saveSettings({ ...switches, startMinimized: switches.trayKeepsRunning && switches.startMinimized });

  return (
    <section class="modal-panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Settings</p>
          <h2>Rivedar Ererera</h2>
        </div>
        <button type="button" class="mini-btn" data-close-modal="settings">
          Close
        </button>
      </div>
      <p class="modal-section-title">Account</p>
      <div class="settings-grid">
        <InfoRow
          label="Signed in"
          description={auth?.hasSession ? auth.email || auth.userId || "Brelna account session active" : "No active Brelna session."}
        >
          {auth?.hasSession ? (
            <button type="button" class="mini-btn" onClick={() => void signOut()}>
              Sign out
            </button>
          ) : null}
        </InfoRow>
      </div>
      <p class="modal-section-title">Approval Scopes</p>
      <div class="settings-grid">
        {row("globalApproveAll", "Approve everything globally", "Brelna Agent can execute all commands without asking first.")}
        {row(
          "askOnProjectScope",
          "Ask before project-scope commands",
          "Require approval for commands that only affect the current project root.",
        )}
        {row(
          "askOnMachineScope",
          "Ask before machine-scope commands",
          "Require approval for commands that affect processes, tools, or paths outside the project.",
        )}
      </div>
      <p class="modal-section-title">Application</p>
      <div class="settings-grid">
        {row("trayKeepsRunning", "Keep Didazur running in the tray", "Closing the window minimizes to tray instead of quitting.")}
        {row(
          "runAtStartup",
          "Launch Didazur when I sign in to the desktop",
          "Adds Rivedar Ererera to the desktop's autostart entries (~/.config/autostart/BrelnaConnect.desktop) so it starts automatically.",
        )}
        {row(
          "startMinimized",
          "Start minimized in the tray",
          "When Didazur launches, hide the window and keep running in the background. Requires tray mode.",
          !switches.trayKeepsRunning,
        )}
      </div>
      <p class="modal-section-title">Brelna Agent (Hermes)</p>
      <div class="settings-grid">
        <InfoRow
          label="Runtime status"
          description={
            <>
              Hermes Agent runs inside a bubblewrap sandbox — with a home of its own under the configuration folder. Install path: <code>~/.hermes/hermes-agent</code> in that home.
            </>
          }
        >
          <span class={tone ? `status-pill ${tone}` : "status-pill"}>{hermesStatusLabel(runtime)}</span>
          {runtime && runtime.runtimeInstalled === false && runtime.wslAvailable === true && runtime.installing === false ? (
            <button type="button" class="mini-btn" onClick={() => void installAgent()}>
              Install
            </button>
          ) : null}
        </InfoRow>
        <InfoRow label="MCP servers" description="Model Context Protocol servers surfaced to Hermes. Manage them from the MCP panel.">
          <span class="status-pill muted">
            {running}/{enabled} running
          </span>
        </InfoRow>
        <InfoRow label="Skills" description="Prompt templates Hermes can draft into the composer. Manage them from the Skills panel.">
          <span class="status-pill muted">{skills?.skills?.length ?? 0} available</span>
        </InfoRow>
      </div>
      <p class="modal-section-title">Local Hardware</p>
      <div class="settings-grid">
        {row(
          "allowHardwareParticipation",
          "Allow local hardware participation",
          "Let Brelna use this machine's local LLMs and compute for your account. Actual participation requires each provider (e.g. Ollama) to be enabled in the MCP panel.",
        )}
      </div>
      <div class="modal-actions">
        <button type="button" class="primary-btn" onClick={save}>
          Save Settings
        </button>
      </div>
    </section>
  );
}
