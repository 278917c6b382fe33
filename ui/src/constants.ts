export interface BuildConstants {
  APP_API_BASE_URL: string;
  APP_SUPABASE_URL: string;
  APP_SUPABASE_ANON_KEY: string;
}

export interface BuildEnv {
  VITE_APP_API_BASE_URL?: string;
  VITE_APP_SUPABASE_URL?: string;
  VITE_APP_SUPABASE_ANON_KEY?: string;
}

const stripTrailingSlashes = (text: string) => text.replace(/\/+$/, "");

// Checked in this order, so the first missing value is the one reported.
export function readBuildConstants(env: BuildEnv): BuildConstants {
  const supabaseUrl = (env.VITE_APP_SUPABASE_URL ?? "").trim();
  const anonKey = (env.VITE_APP_SUPABASE_ANON_KEY ?? "").trim();
  const apiBase = (env.VITE_APP_API_BASE_URL ?? "").trim();
  const checks: [string, string][] = [
    ["Supabase URL", supabaseUrl],
    ["Supabase anon key", anonKey],
    ["API base URL", apiBase],
  ];
  for (const [name, value] of checks) {
    if (!value) {
      throw new Error(`Rivedar Ererera is missing bundled ${name}. Rebuild the app with repo env loaded.`);
    }
  }
  return {
    APP_API_BASE_URL: stripTrailingSlashes(apiBase),
    APP_SUPABASE_URL: stripTrailingSlashes(supabaseUrl),
    APP_SUPABASE_ANON_KEY: anonKey,
  };
}

export const { APP_API_BASE_URL, APP_SUPABASE_URL, APP_SUPABASE_ANON_KEY } = readBuildConstants(import.meta.env as BuildEnv);

export const LAST_EMAIL_KEY = "brelna.connect.lastEmail";

export const EVENTS = {
  authUpdated: "brelna://auth-updated",
  workspaceUpdated: "brelna://workspace-updated",
  desktopUpdate: "brelna://desktop-update",
  trayHidden: "brelna://tray-hidden",
  bridgeUpdated: "brelna://bridge-updated",
} as const;

// The quick setup's provider: its API host is a build value, the rest is fixed.
export const PROVIDER_STORAGE_KEY = "brelna.connect.provider";
const providerHost = ((import.meta.env as { VITE_PROVIDER_API_HOST?: string }).VITE_PROVIDER_API_HOST ?? "").trim() || "api.z.ai";
export const PROVIDER_DEFAULTS = {
  baseUrl: `https://${providerHost}/api/coding/paas/v4`,
  model: "glm-5-turbo",
  label: "Z.AI Coding Plan",
} as const;
