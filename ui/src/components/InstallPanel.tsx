import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cancelAgentInstall, installAgent } from "../actions";
import type { AgentRuntimeState } from "../state";

export type PhaseKey = "preinstall" | "system" | "source" | "pydeps" | "node" | "done";

export const PHASES: { key: PhaseKey; label: string; hint: string }[] = [
  { key: "preinstall", label: "System packages", hint: "Installing ripgrep, ffmpeg, curl, git via apt (as root)." },
  { key: "system", label: "uv + Python", hint: "Bootstrapping the Python package manager and runtime." },
  { key: "source", label: "Hermes source", hint: "Cloning the hermes-agent repository." },
  {
    key: "pydeps",
    label: "Python deps",
    hint: "Building the agent virtualenv. This is the longest phase — wheels can take several minutes.",
  },
  { key: "node", label: "Node.js tools", hint: "Installing Node.js + the browser-automation package." },
  { key: "done", label: "Ready", hint: "Agent is installed. Starting the runtime." },
];

// What a line says of its phase: it began, it was done, or it ended without
// being done (the package check found tools missing, timed out or could not
// start), which leaves the phase unticked.
export type PhaseMark = "started" | "done" | "stopped";

export type LineClass = { noise: true } | { noise: false; phase: PhaseKey; mark: PhaseMark } | null;

const NOISE = [
  /\/dev\/tty: No such device or address/i,
  /sudo: a terminal is required/i,
  /sudo: a password is required/i,
  /^\[err\] needrestart/i,
  /^\[err\]\s*$/,
  /NEEDRESTART/,
];

// In order: the first pattern that matches a line decides its phase.
const SIGNALS: [RegExp, PhaseKey, PhaseMark][] = [
  [/\[install\] preinstalling system packages/i, "preinstall", "started"],
  [/\[install\] system packages ready/i, "preinstall", "done"],
  [/\[install\] preinstall.*timed out|preinstall.*exit code|\[install\] skipped preinstall/i, "preinstall", "stopped"],
  [/Checking for uv package manager|Installing uv|uv found|uv installed/i, "system", "started"],
  [/Checking Python|Python found|Python installed/i, "system", "done"],
  [/Cloning.*hermes|Cloning into|Downloading.*hermes|Updating.*hermes|Repository ready/i, "source", "started"],
  [/Repository cloned|Updated.*repository|Repository updated|Using existing.*repository/i, "source", "done"],
  [/Installing build tools|Installing Python dependencies|Creating virtual environment|Creating venv/i, "pydeps", "started"],
  [/Build tools installed|Main package installed|All dependencies installed|Virtual environment created/i, "pydeps", "done"],
  [/Installing Node\.js|Checking Node\.js|Downloading node-v|Extracting.*node/i, "node", "started"],
  [/Node\.js.*installed|Browser tools installed|Hermes-managed/i, "node", "done"],
  [/\[install\] completed successfully|Installation complete|Setup complete/i, "done", "done"],
];

export function classifyLine(raw: string): LineClass {
  const line = raw.trim();
  if (NOISE.some((pattern) => pattern.test(line))) return { noise: true };
  for (const [pattern, phase, mark] of SIGNALS) {
    if (pattern.test(line)) return { noise: false, phase, mark };
  }
  return null;
}

export interface PhaseState {
  completed: Set<PhaseKey>;
  active: PhaseKey | null;
}

export function derivePhaseState(log: string[]): PhaseState {
  const completed = new Set<PhaseKey>();
  let active: PhaseKey | null = null;
  for (const line of log) {
    const found = classifyLine(line);
    if (!found || found.noise) continue;
    if (found.mark === "started") {
      active = found.phase;
      continue;
    }
    if (found.mark === "done") completed.add(found.phase);
    if (active === found.phase) active = null;
  }
  return { completed, active };
}

export function progressPercent({ completed, active }: PhaseState): number {
  const done = PHASES.filter((phase) => completed.has(phase.key)).length;
  return Math.min(100, Math.round(((done + (active ? 0.5 : 0)) / PHASES.length) * 100));
}

export function currentStatusSentence({ completed, active }: PhaseState): string {
  if (completed.has("done")) return "Finalizing install…";
  const current = PHASES.find((phase) => phase.key === active);
  if (current) return `${current.label} — ${current.hint}`;
  const waiting = PHASES.find((phase) => !completed.has(phase.key));
  return waiting ? `Waiting on: ${waiting.label}.` : "Installing…";
}

export function formatElapsed(startedAtEpochSec: number | null | undefined, nowMs: number): string | null {
  if (!startedAtEpochSec) return null;
  const seconds = Math.max(0, Math.floor(nowMs / 1000) - startedAtEpochSec);
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, "0")}s`;
}

const COLOUR_CODES = /\x1b\[[0-9;]*m/g;

export interface LogLine {
  text: string;
  error: boolean;
}

export function visibleLog(log: string[], showDetails: boolean): LogLine[] {
  const lines: LogLine[] = [];
  for (const raw of log) {
    const text = raw.replace(COLOUR_CODES, "");
    const noise = classifyLine(text)?.noise === true;
    if (noise && !showDetails) continue;
    lines.push({ text, error: !noise && text.startsWith("[err]") });
  }
  return lines;
}

const FOLLOW_SLACK_PX = 40;

export function InstallPanel({ agentRuntime }: { agentRuntime: AgentRuntimeState }) {
  const installing = agentRuntime.installing === true;
  const log = agentRuntime.installLog ?? [];
  const [, setTick] = useState(0);
  const [showDetails, setShowDetails] = useState(false);
  const stick = useRef(true);
  const logBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!installing) return;
    const timer = setInterval(() => setTick((tick) => tick + 1), 1000);
    return () => clearInterval(timer);
  }, [installing]);

  useLayoutEffect(() => {
    const box = logBox.current;
    if (box && stick.current) box.scrollTop = box.scrollHeight;
  }, [log.length, showDetails]);

  const phases = derivePhaseState(log);
  const progress = progressPercent(phases);
  const elapsed = installing ? formatElapsed(agentRuntime.installStartedAtEpochSec, Date.now()) : null;
  const lines = visibleLog(log, showDetails);
  const failure = !installing && agentRuntime.lastError && agentRuntime.runtimeInstalled !== true ? agentRuntime.lastError : null;

  const onScroll = () => {
    const box = logBox.current;
    if (box) stick.current = box.scrollHeight - (box.scrollTop + box.clientHeight) < FOLLOW_SLACK_PX;
  };

  return (
    <div class={installing ? "install-panel installing" : "install-panel error"}>
      <div class="install-panel-header">
        <div class="install-panel-title-group">
          {installing ? (
            <span class="install-panel-spinner" aria-hidden="true" />
          ) : (
            <svg class="install-panel-icon error" aria-hidden="true" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">
              <circle cx="12" cy="12" r="10" />
              <line x1="12" y1="7" x2="12" y2="13" />
              <line x1="12" y1="17" x2="12" y2="17.01" />
            </svg>
          )}
          <div>
            <p class="install-panel-title">
              {installing ? "Installing Brelna Agent" : "Install failed"}
              {elapsed ? (
                <>
                  {" · "}
                  <span class="install-panel-elapsed">{elapsed}</span>
                </>
              ) : null}
            </p>
            <p class="install-panel-status-line">{currentStatusSentence(phases)}</p>
          </div>
        </div>
        <div class="install-panel-actions">
          {installing ? (
            <button type="button" class="ghost-btn install-panel-cancel" onClick={() => void cancelAgentInstall()}>
              Cancel
            </button>
          ) : (
            <button type="button" class="primary-btn" onClick={() => void installAgent()}>
              Retry
            </button>
          )}
        </div>
      </div>
      <div class="install-panel-progress" role="progressbar" aria-label={`Install progress ${progress}%`} aria-valuenow={progress}>
        <div class="install-panel-progress-fill" style={{ width: `${progress}%` }} />
      </div>
      <div class="install-panel-phases">
        {PHASES.map((phase, index) => {
          const chip = phases.completed.has(phase.key) ? "done" : phases.active === phase.key ? "active" : "pending";
          return (
            <span class={`install-phase install-phase-${chip}`} key={phase.key}>
              <span class="install-phase-dot">
                {chip === "done" ? "✓" : chip === "active" ? <span class="install-phase-spin">◌</span> : <span class="install-phase-num">{index + 1}</span>}
              </span>
              <span class="install-phase-label">{phase.label}</span>
            </span>
          );
        })}
      </div>
      {installing ? (
        <p class="install-panel-reassurance">
          First install downloads ~300 MB (Python runtime, Node.js, build tools). 5–20 minutes is normal — the Cancel button stays live
          the whole time.
        </p>
      ) : null}
      {failure ? <p class="install-panel-error">{failure}</p> : null}
      <div class="install-panel-log-header">
        <span class="install-panel-log-label">Log</span>
        <button
          type="button"
          class="install-panel-log-toggle"
          title="Show the raw installer output including harmless sudo warnings"
          onClick={() => setShowDetails(!showDetails)}
        >
          {showDetails ? "Hide details" : "Show details"}
        </button>
      </div>
      <div class="install-panel-log" ref={logBox} onScroll={onScroll}>
        {lines.length ? (
          lines.map((line, index) => (
            <div class={line.error ? "install-panel-log-line err" : "install-panel-log-line"} key={index}>
              {line.text}
            </div>
          ))
        ) : (
          <div class="install-panel-log-empty">Starting install…</div>
        )}
      </div>
    </div>
  );
}
