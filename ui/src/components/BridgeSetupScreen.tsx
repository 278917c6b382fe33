import { refreshBridgeReadiness } from "../actions";
import type { BridgeStatus } from "../state";

interface Blocker {
  title: string;
  description: string;
  actionNote: string | null;
}

export const SETUP_BLOCKERS: Record<string, Blocker> = {
  needs_setup: {
    title: "Local Sandbox Setup Required",
    description: "Your PC needs virtualization features enabled for the local sandbox runtime.",
    actionNote: "Enable Hardware Virtualization",
  },
  needs_permission: {
    title: "Permission Required",
    description: "This computer still needs permission to enable the local sandbox path.",
    actionNote: "Run as Administrator",
  },
  restart_required: {
    title: "Restart Required",
    description: "This computer needs a restart before local sandbox setup can continue.",
    actionNote: null,
  },
  setup_failed: {
    title: "Setup Not Supported",
    description: "This computer does not report the virtualization support required for the local sandbox path.",
    actionNote: null,
  },
};

export interface WizardStep {
  key: string;
  label: string;
  done: boolean;
  active: boolean;
  failed: boolean;
}

export function buildWizardSteps(bridge: BridgeStatus): WizardStep[] {
  const virtualization = bridge.diagnostics?.virtualizationStatus ?? "";
  const wsl = bridge.diagnostics?.wslStatus ?? "";
  const reachability = bridge.runtimeReachability ?? "";
  const virtOk = virtualization === "enabled";
  const virtFailed = virtualization === "disabled" || virtualization === "unsupported";
  const wslOk = wsl === "ready";
  const wslFailed = wsl === "missing" || wsl === "feature_missing" || wsl === "error";
  const runtimeOk = reachability === "reachable";
  const virtPending = !virtOk && !virtFailed;
  return [
    { key: "system", label: "System check", done: virtualization !== "" && wsl !== "", active: virtPending, failed: false },
    { key: "virtualization", label: "Enable virtualization", done: virtOk, active: virtPending && !runtimeOk, failed: virtFailed },
    { key: "wsl", label: "Install bubblewrap", done: wslOk, active: virtOk && !wslOk && !wslFailed, failed: wslFailed },
    { key: "runtime", label: "Runtime ready", done: runtimeOk, active: wslOk && !runtimeOk, failed: reachability === "error" },
  ];
}

export function stepLook(step: WizardStep): [string, string] {
  if (step.failed) return ["failed", "Needs attention"];
  if (step.done) return ["done", "Done"];
  if (step.active) return ["active", "In progress"];
  return ["pending", "Pending"];
}

export function resumeHint(steps: WizardStep[]): string | null {
  const current = steps.findIndex((step) => step.active);
  return current >= 1 ? `Resuming at step ${current + 1} of ${steps.length}.` : null;
}

export function virtualizationLabel(status: string | null | undefined): string {
  switch (status) {
    case "enabled":
      return "Enabled";
    case "disabled":
      return "Disabled";
    case "unsupported":
      return "Not Supported";
    default:
      return "Checking...";
  }
}

export function wslLabel(status: string | null | undefined): string {
  switch (status) {
    case "ready":
      return "Ready";
    case "missing":
      return "Not Installed";
    case "feature_missing":
      return "Feature Not Enabled";
    case "error":
      return "Error";
    default:
      return "Checking...";
  }
}

function runtimeLabel(reachability: string | null | undefined): string {
  if (reachability === "reachable") return "Connected";
  if (reachability === "error") return "Error";
  return "Pending";
}

function DiagnosticRow({ label, value, tone }: { label: string; value: string; tone: "green" | "red" | "dim" }) {
  const valueClass = tone === "green" ? "health-value good" : tone === "red" ? "health-value bad" : "health-value";
  return (
    <div class="health-row">
      <span class={`status-dot ${tone}`} />
      <span class="health-label">{label}</span>
      <span class={valueClass}>{value}</span>
    </div>
  );
}

const nonEmpty = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

export function BridgeSetupScreen({ bridge }: { bridge: BridgeStatus }) {
  const blocker = SETUP_BLOCKERS[bridge.setupState];
  const steps = buildWizardSteps(bridge);
  const hint = resumeHint(steps);
  const diagnostics = bridge.diagnostics ?? {};
  const virtualization = diagnostics.virtualizationStatus;
  const wsl = diagnostics.wslStatus;
  const reachability = bridge.runtimeReachability;
  const virtDetail = diagnostics.virtualizationDetail;
  const wslDetail = diagnostics.wslDetail;
  const runtimeError = bridge.lastRuntimeError;
  const showWslDetail = nonEmpty(wslDetail) && wslDetail !== virtDetail;

  return (
    <section class="screen bridge-setup-screen active">
      <div class="bridge-setup-container">
        <div class="bridge-setup-hero">
          <p class="eyebrow">Brelna Didazur</p>
          <h1>{blocker?.title}</h1>
          <p>{blocker?.description}</p>
          {blocker?.actionNote ? <p class="bridge-action-note">{blocker.actionNote}</p> : null}
          {hint ? <p class="bridge-hint">{hint}</p> : null}
        </div>
        <ol class="bridge-wizard-steps">
          {steps.map((step, index) => {
            const [look, word] = stepLook(step);
            return (
              <li class={`bridge-wizard-step ${look}`} key={step.key} data-step={step.key}>
                <span class="bridge-wizard-step-num">{index + 1}</span>
                <span class="bridge-wizard-step-label">{step.label}</span>
                <span class="bridge-wizard-step-state">{word}</span>
              </li>
            );
          })}
        </ol>
        <div class="panel bridge-diagnostics-card">
          <div class="panel-header">
            <div>
              <p class="eyebrow">System</p>
              <h2>Diagnostics</h2>
            </div>
          </div>
          <div class="health-grid">
            <DiagnosticRow
              label="Virtualization"
              value={virtualizationLabel(virtualization)}
              tone={virtualization === "enabled" ? "green" : virtualization === "disabled" ? "red" : "dim"}
            />
            <DiagnosticRow
              label="Bubblewrap"
              value={wslLabel(wsl)}
              tone={wsl === "ready" ? "green" : wsl === "missing" || wsl === "feature_missing" ? "red" : "dim"}
            />
            <DiagnosticRow
              label="Runtime"
              value={runtimeLabel(reachability)}
              tone={reachability === "reachable" ? "green" : reachability === "error" ? "red" : "dim"}
            />
          </div>
          {nonEmpty(virtDetail) || showWslDetail || nonEmpty(runtimeError) ? (
            <div class="bridge-detail-block">
              {nonEmpty(virtDetail) ? <p class="bridge-detail-text">{virtDetail}</p> : null}
              {showWslDetail ? <p class="bridge-detail-text">{wslDetail}</p> : null}
              {nonEmpty(runtimeError) ? <p class="bridge-detail-text error-text">{runtimeError}</p> : null}
            </div>
          ) : null}
        </div>
        <div class="bridge-actions">
          <button type="button" class="primary-btn" onClick={() => void refreshBridgeReadiness()}>
            Check Again
          </button>
        </div>
      </div>
    </section>
  );
}
