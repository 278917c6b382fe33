import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import {
  classifyLine,
  currentStatusSentence,
  derivePhaseState,
  formatElapsed,
  InstallPanel,
  progressPercent,
  visibleLog,
} from "../../src/components/InstallPanel";
import { agentRuntime } from "../support/records";

const PREINSTALL = "[install] preinstalling system packages (ripgrep, ffmpeg, curl) as root…";

describe("line classification", () => {
  it.each([
    ["/dev/tty: No such device or address", "noise"],
    ["[err] sudo: a terminal is required", "noise"],
    ["SUDO: A PASSWORD IS REQUIRED", "noise"],
    ["[err] needrestart is being skipped", "noise"],
    ["  [err]   ", "noise"],
    // the bare mark and NEEDRESTART are matched with their case
    ["[ERR]", "none"],
    ["needrestart", "none"],
    ["NEEDRESTART said hi", "noise"],
    [PREINSTALL, "preinstall…"],
    ["[install] system packages ready.", "preinstall✓"],
    // the package check ended without every tool there: no tick
    ["[install] preinstall timed out; continuing with upstream installer.", "preinstall✗"],
    ["[install] preinstall returned exit code 1; continuing with upstream installer.", "preinstall✗"],
    ["[install] skipped preinstall (could not start the sandbox): bwrap was not found", "preinstall✗"],
    ["→ Installing uv", "system…"],
    ["✓ Python found: 3.11", "system✓"],
    ["Cloning into '/home/u/.hermes/hermes-agent'", "source…"],
    ["Repository cloned", "source✓"],
    ["Creating virtual environment", "pydeps…"],
    ["All dependencies installed", "pydeps✓"],
    ["Downloading node-v22.tar.xz", "node…"],
    ["Node.js 22 installed", "node✓"],
    ["[install] completed successfully.", "done✓"],
    ["random output", "none"],
  ])("%s", (line, expected) => {
    const found = classifyLine(line);
    const marks = { started: "…", done: "✓", stopped: "✗" };
    const text = found === null ? "none" : found.noise ? "noise" : `${found.phase}${marks[found.mark]}`;
    expect(text).toBe(expected);
  });
});

describe("phases, progress and status", () => {
  it.each([
    ["an empty log", [], "", "", 0, "Waiting on: System packages."],
    ["the preinstall mark", [PREINSTALL], "", "preinstall", 8,
      "System packages — Installing ripgrep, ffmpeg, curl, git via apt (as root)."],
    ["two done phases", [PREINSTALL, "[install] system packages ready.", "Python found"], "preinstall system", "", 33,
      "Waiting on: Hermes source."],
    // a done line of the active phase ends it; a later in-progress line of a done phase makes it active again
    ["a reopened phase", ["Python found", "Installing uv"], "system", "system", 25, "uv + Python — Bootstrapping the Python package manager and runtime."],
    ["completion, whatever is active", ["Installing Node.js", "[install] completed successfully."], "done", "node", 25, "Finalizing install…"],
    // offline, with tools missing: the package stage ends unticked and nothing after it began
    ["a package check that found tools missing",
      [PREINSTALL, "[apt] rg: missing; install the Debian package(s) ripgrep (sudo apt-get install ripgrep)",
        "[install] preinstall returned exit code 1; continuing with upstream installer.",
        "[err] The agent install script could not be fetched from https://example.invalid/install.sh"],
      "", "", 0, "Waiting on: System packages."],
    ["noise and colour codes", ["\u001b[32m[install] system packages ready.\u001b[0m", "sudo: a terminal is required"], "preinstall", "", 17,
      "Waiting on: uv + Python."],
  ])("%s", (_name, log, done, active, percent, sentence) => {
    const phases = derivePhaseState(log);
    expect([[...phases.completed].join(" "), phases.active ?? "", progressPercent(phases), currentStatusSentence(phases)]).toEqual([
      done,
      active,
      percent,
      sentence,
    ]);
  });

  it("every phase done is 100%", () => {
    const log = ["[install] system packages ready.", "Python found", "Repository cloned", "All dependencies installed", "Browser tools installed", "Setup complete"];
    expect(progressPercent(derivePhaseState([...log, "Installing uv"]))).toBe(100);
  });

  it.each([
    [null, 0, null],
    [0, 0, null],
    [1000, 1059_000, "59s"],
    [1000, 1061_999, "1m 01s"],
    [1000, 1000_000 + 3 * 60_000 + 7_000, "3m 07s"],
    [2000, 1000_000, "0s"],
  ])("elapsed from %s at %s ms is %s", (start, now, text) => {
    expect(formatElapsed(start, now)).toBe(text);
  });

  it("hides noise unless details are shown; error lines keep their mark", () => {
    const log = ["[err] sudo: a terminal is required", "[err] pip failed", "\u001b[31m[err] red\u001b[0m", "[ERR]", "plain"];
    expect(visibleLog(log, false)).toEqual([
      { text: "[err] pip failed", error: true },
      { text: "[err] red", error: true },
      { text: "[ERR]", error: false },
      { text: "plain", error: false },
    ]);
    expect(visibleLog(log, true)[0]).toEqual({ text: "[err] sudo: a terminal is required", error: false });
  });
});

describe("install panel", () => {
  function mount(runtime: Record<string, unknown>) {
    const host = document.createElement("div");
    document.body.append(host);
    act(() => render(<InstallPanel agentRuntime={runtime} />, host));
    return host;
  }

  it("counts the elapsed time every second while installing, and stops when it ends", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(1_700_000_058_000));
    const host = mount(agentRuntime({ runtimeInstalled: false, installing: true, installStartedAtEpochSec: 1_700_000_000 }));
    const elapsed = () => host.querySelector(".install-panel-elapsed")?.textContent ?? null;
    expect(elapsed()).toBe("58s");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(elapsed()).toBe("59s");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(elapsed()).toBe("1m 01s");
    expect(vi.getTimerCount()).toBe(1);
    act(() => render(<InstallPanel agentRuntime={agentRuntime({ runtimeInstalled: false, lastError: "Installation cancelled." })} />, host));
    expect([elapsed(), vi.getTimerCount()]).toEqual([null, 0]);
    expect(host.querySelector(".install-panel")?.className).toBe("install-panel error");
    expect(host.querySelector(".install-panel-title")?.textContent).toBe("Install failed");
    expect(host.querySelector(".install-panel-error")?.textContent).toBe("Installation cancelled.");
    expect(host.querySelector(".install-panel-reassurance")).toBeNull();
    act(() => render(null, host));
  });

  it("draws the chips, the bar and the log, and toggles the details", () => {
    const host = mount(agentRuntime({ runtimeInstalled: false, installing: true, installLog: [PREINSTALL, "[err] sudo: a terminal is required"] }));
    const chips = [...host.querySelectorAll(".install-phase")].map((chip) => `${chip.className}:${chip.querySelector(".install-phase-dot")?.textContent}`);
    expect(chips).toEqual([
      "install-phase install-phase-active:◌",
      "install-phase install-phase-pending:2",
      "install-phase install-phase-pending:3",
      "install-phase install-phase-pending:4",
      "install-phase install-phase-pending:5",
      "install-phase install-phase-pending:6",
    ]);
    expect(host.querySelector(".install-panel-progress")?.getAttribute("aria-label")).toBe("Install progress 8%");
    expect((host.querySelector(".install-panel-progress-fill") as HTMLElement).style.width).toBe("8%");
    expect(host.querySelector(".install-panel-title")?.textContent).toBe("Installing Brelna Agent");
    const lines = () => [...host.querySelectorAll(".install-panel-log-line")].map((line) => line.className);
    expect(lines()).toEqual(["install-panel-log-line"]);
    const toggle = host.querySelector(".install-panel-log-toggle") as HTMLButtonElement;
    act(() => toggle.click());
    expect([toggle.textContent, lines().length]).toEqual(["Hide details", 2]);
    act(() => render(null, host));
  });

  it("an empty log says the install is starting", () => {
    const host = mount(agentRuntime({ runtimeInstalled: false, installing: true }));
    expect(host.querySelector(".install-panel-log")?.textContent).toBe("Starting install…");
    expect(host.querySelector(".install-panel-status-line")?.textContent).toBe("Waiting on: System packages.");
    act(() => render(null, host));
  });
});
