import { describe, expect, it } from "vitest";
import { readBuildConstants } from "../../src/constants";
import { bindShell } from "../../src/actions";

const full = {
  VITE_APP_API_BASE_URL: "  http://127.0.0.1:47800/api// ",
  VITE_APP_SUPABASE_URL: "http://127.0.0.1:47801/",
  VITE_APP_SUPABASE_ANON_KEY: " key ",
};

describe("build constants", () => {
  it("trims, and drops every trailing slash of the two URLs", () => {
    expect(readBuildConstants(full)).toEqual({
      APP_API_BASE_URL: "http://127.0.0.1:47800/api",
      APP_SUPABASE_URL: "http://127.0.0.1:47801",
      APP_SUPABASE_ANON_KEY: "key",
    });
  });

  it.each([
    [{ ...full, VITE_APP_SUPABASE_URL: "" }, "Supabase URL"],
    [{ ...full, VITE_APP_SUPABASE_ANON_KEY: "   " }, "Supabase anon key"],
    [{ ...full, VITE_APP_API_BASE_URL: undefined }, "API base URL"],
    [{}, "Supabase URL"],
    [{ ...full, VITE_APP_SUPABASE_ANON_KEY: "", VITE_APP_API_BASE_URL: "" }, "Supabase anon key"],
  ])("reports the first missing value: %j", (env, name) => {
    expect(() => readBuildConstants(env)).toThrow(
      `Rivedar Ererera is missing bundled ${name}. Rebuild the app with repo env loaded.`,
    );
  });
});

describe("shell script API", () => {
  it.each([
    [{}],
    [{ __BRELNA__: { invoke: () => Promise.resolve() } }],
    [{ __BRELNA__: { listen: () => Promise.resolve(() => {}) } }],
  ])("refuses to start without both functions: %j", (scope) => {
    expect(() => bindShell(scope as never)).toThrow(/shell runtime is unavailable/);
  });
});
