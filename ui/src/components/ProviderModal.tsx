import { useState } from "preact/hooks";
import { failureText, invoke, setNotice } from "../actions";
import { PROVIDER_DEFAULTS, PROVIDER_STORAGE_KEY } from "../constants";
import { updateState } from "../state";

export interface ProviderConfig {
  baseUrl: string;
  model: string;
  label: string;
  savedAt: number;
}

type HealthStatus = "idle" | "testing" | "ok" | "warn" | "error";

export function loadProviderConfig(): Partial<ProviderConfig> | null {
  try {
    const text = localStorage.getItem(PROVIDER_STORAGE_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" ? (value as Partial<ProviderConfig>) : null;
  } catch {
    return null;
  }
}

const storedText = (value: unknown, fallback: string) => (typeof value === "string" && value ? value : fallback);

const DOT_CLASSES: Record<HealthStatus, string> = {
  idle: "dim",
  testing: "yellow pulse",
  ok: "green",
  warn: "yellow",
  error: "red",
};

const HEALTH_TONES: Record<HealthStatus, string> = { idle: "", testing: "", ok: "ready", warn: "warn", error: "error" };

interface ProbeResult {
  ok?: boolean;
  models?: string[] | null;
}

export function ProviderModal() {
  const [stored] = useState(loadProviderConfig);
  const [baseUrl, setBaseUrl] = useState(() => storedText(stored?.baseUrl, PROVIDER_DEFAULTS.baseUrl));
  const [apiKey, setApiKey] = useState("");
  const [model, setModel] = useState(() => storedText(stored?.model, PROVIDER_DEFAULTS.model));
  const [label, setLabel] = useState(() => storedText(stored?.label, PROVIDER_DEFAULTS.label));
  const [health, setHealth] = useState<HealthStatus>("idle");
  const [models, setModels] = useState<string[]>([]);
  const [message, setMessage] = useState("");

  const keyArgument = () => apiKey.trim() || null;

  const test = async () => {
    const url = baseUrl.trim();
    if (!url) {
      setHealth("warn");
      setMessage("Enter an endpoint URL first");
      return;
    }
    setHealth("testing");
    setMessage("");
    try {
      const reply = await invoke<ProbeResult>("probe_provider", { baseUrl: url, apiKey: keyArgument() });
      if (reply?.ok === true) {
        const found = reply.models ?? [];
        setModels(found);
        setHealth("ok");
        if (found.length) setModel((current) => (current.trim() ? current : found[0]));
      } else {
        setHealth("warn");
        setMessage("Provider responded but no models found");
      }
    } catch (failure) {
      setHealth("error");
      setMessage(failureText(failure) || "Connection failed");
    }
  };

  // The page's record is written only once the native side holds the same settings.
  const save = async () => {
    try {
      await invoke("save_provider_config", { baseUrl: baseUrl.trim(), apiKey: keyArgument(), model: model.trim() || null });
    } catch (failure) {
      setNotice("error", failureText(failure) || "Could not save the model provider.");
      return;
    }
    const record: ProviderConfig = { baseUrl: baseUrl.trim(), model: model.trim(), label: label.trim(), savedAt: Date.now() };
    localStorage.setItem(PROVIDER_STORAGE_KEY, JSON.stringify(record));
    updateState({ modal: null });
    setNotice("success", `Model provider saved${label ? ` — ${label}` : ""}.`);
  };

  const applyQuickSetup = () => {
    setBaseUrl(PROVIDER_DEFAULTS.baseUrl);
    setModel(PROVIDER_DEFAULTS.model);
    setLabel(PROVIDER_DEFAULTS.label);
    setHealth("idle");
  };

  let healthText = message;
  if (health === "idle") healthText = "Not tested yet";
  else if (health === "testing") healthText = "Testing connection...";
  else if (health === "ok") healthText = `Connected — ${models.length} model${models.length === 1 ? "" : "s"} available`;
  const tone = HEALTH_TONES[health];

  return (
    <section class="modal-panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Model Provider</p>
          <h2>OpenAI-Compatible Endpoint</h2>
        </div>
        <button type="button" class="mini-btn" data-close-modal="provider">
          Close
        </button>
      </div>
      <p class="panel-copy">
        Configure the model provider Brelna Agent uses for inference. Any OpenAI-compatible <code>/v1/chat/completions</code> endpoint is
        supported — local or cloud.
      </p>
      <p class="modal-section-title">Quick Setup</p>
      <div class="modal-actions" style={{ justifyContent: "flex-start", marginTop: 0, marginBottom: "12px" }}>
        <button type="button" class="ghost-btn" onClick={applyQuickSetup}>
          Use Z.AI Coding Plan
        </button>
      </div>
      <p class="modal-section-title">Provider Connection</p>
      <label class="field">
        <span>Endpoint URL</span>
        <input type="url" value={baseUrl} placeholder={PROVIDER_DEFAULTS.baseUrl} onInput={(event) => setBaseUrl(event.currentTarget.value)} />
      </label>
      <label class="field">
        <span>
          API Key <span class="field-optional">(optional for local providers)</span>
        </span>
        <input
          type="password"
          value={apiKey}
          placeholder="sk-…"
          autocomplete="off"
          onInput={(event) => setApiKey(event.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>Model</span>
        <input
          type="text"
          value={model}
          placeholder="e.g. glm-5v-turbo, gpt-4o, llama3"
          onInput={(event) => setModel(event.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>
          Provider Label <span class="field-optional">(optional)</span>
        </span>
        <input
          type="text"
          value={label}
          placeholder="e.g. Z.AI Coding Plan, My Local Server"
          onInput={(event) => setLabel(event.currentTarget.value)}
        />
      </label>
      <div class={tone ? `provider-health ${tone}` : "provider-health"} style={{ display: "flex", alignItems: "center", gap: "8px" }}>
        <span class={`status-dot ${DOT_CLASSES[health]}`} />
        <span class="provider-health-text">{healthText}</span>
      </div>
      <div class="modal-actions">
        <button type="button" class="ghost-btn" onClick={() => void test()}>
          Test Connection
        </button>
        <button type="button" class="primary-btn" onClick={() => void save()}>
          Save Provider
        </button>
      </div>
    </section>
  );
}
