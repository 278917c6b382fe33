import { describe, expect, it } from "vitest";
import { buildWizardSteps, resumeHint, stepLook, virtualizationLabel, wslLabel } from "../../src/components/BridgeSetupScreen";
import { bridgeStatus } from "../support/records";

describe("setup steps", () => {
  const cases: [string, string, string, string, string[], string | null][] = [
    // name, virtualization, wsl, reachability, the four state words, hint
    ["virtualization on, WSL missing", "enabled", "missing", "unreachable",
      ["Done", "Done", "Needs attention", "Pending"], null],
    ["everything but the runtime", "enabled", "ready", "unreachable",
      ["Done", "Done", "Done", "In progress"], "Resuming at step 4 of 4."],
    ["nothing known yet", "unknown", "unknown", "unknown",
      ["Done", "In progress", "Pending", "Pending"], null],
    ["virtualization unsupported", "unsupported", "unknown", "unknown",
      ["Done", "Needs attention", "Pending", "Pending"], null],
    ["WSL error", "enabled", "error", "unknown", ["Done", "Done", "Needs attention", "Pending"], null],
    ["WSL being checked", "enabled", "unknown", "unknown",
      ["Done", "Done", "In progress", "Pending"], "Resuming at step 3 of 4."],
    ["runtime error", "enabled", "ready", "error", ["Done", "Done", "Done", "Needs attention"], "Resuming at step 4 of 4."],
    ["empty diagnostics", "", "", "", ["In progress", "In progress", "Pending", "Pending"], null],
    ["virtualization pending while the runtime answers", "unknown", "ready", "reachable",
      ["Done", "Pending", "Done", "Done"], null],
  ];
  it.each(cases)("%s", (_name, virtualizationStatus, wslStatus, runtimeReachability, words, hint) => {
    const steps = buildWizardSteps(bridgeStatus("needs_setup", { virtualizationStatus, wslStatus }, { runtimeReachability }));
    expect(steps.map((step) => stepLook(step)[1])).toEqual(words);
    expect(resumeHint(steps)).toBe(hint);
  });

  it.each([
    ["enabled", "Enabled", "ready", "Ready"],
    ["disabled", "Disabled", "missing", "Not Installed"],
    ["unsupported", "Not Supported", "feature_missing", "Feature Not Enabled"],
    ["unknown", "Checking...", "error", "Error"],
    [null, "Checking...", "unknown", "Checking..."],
  ])("labels %s and %s", (virtualization, virtualizationText, wsl, wslText) => {
    expect(virtualizationLabel(virtualization)).toBe(virtualizationText);
    expect(wslLabel(wsl)).toBe(wslText);
  });
});
