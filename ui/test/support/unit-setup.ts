import { afterEach, beforeEach, vi } from "vitest";
import { installFakeBridge } from "./fake-bridge.js";
import { initialAppState, state } from "../../src/state";

// Installed before any page module loads, as the shell does.
export const bridge = installFakeBridge();

beforeEach(() => {
  bridge.reset();
  state.value = initialAppState();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});
