import { refreshConnections, refreshMcp, startMcpServer, stopMcpServer, writeComposer } from "../actions";
import { state, updateState, type ConnectorItem, type McpServerRow } from "../state";

const RELATED_WORDS: Record<string, string[]> = {
  model_provider: ["ollama", "model"],
  ue5: ["unreal", "ue5"],
  blender: ["blender"],
  discord: ["discord"],
  slack: ["slack"],
};

export function relatedMcpServers(connectorId: string, servers: McpServerRow[]): McpServerRow[] {
  const words = RELATED_WORDS[connectorId.toLowerCase()] ?? [];
  return servers.filter((server) => {
    const haystack = `${server.id} ${server.category ?? ""} ${server.name}`.toLowerCase();
    return words.some((word) => haystack.includes(word));
  });
}

export const QUICK_ACTION_PROMPTS: Record<string, { label: string; prompt: string }[]> = {
  blender: [
    { label: "List scene objects", prompt: "Use the Blender MCP to list every object in the active scene and describe them." },
    { label: "Render current view", prompt: "Use the Blender MCP to render the active viewport at 1080p and report the output path." },
  ],
  ue5: [
    {
      label: "Inspect project",
      prompt: "Use the Unreal MCP to summarize the active UE5 project: levels, key actors, gameplay framework.",
    },
  ],
  model_provider: [
    { label: "List local models", prompt: "Query the local Ollama provider and list every model available with its size and family." },
  ],
  discord: [
    {
      label: "Draft send-workflow",
      prompt: "Outline how Brelna Agent would drive Discord on this machine: auth, target channels, and safe actions.",
    },
  ],
  slack: [
    {
      label: "Draft send-workflow",
      prompt: "Outline how Brelna Agent would drive Slack on this machine: auth, target channels, and safe actions.",
    },
  ],
};

const INDENTED_ROW = { display: "flex", flexWrap: "wrap", gap: "6px", paddingLeft: "18px" } as const;

function placePrompt(prompt: string): void {
  writeComposer(prompt, true);
  updateState({ modal: null });
}

function ConnectorRow({ connector, servers }: { connector: ConnectorItem; servers: McpServerRow[] }) {
  const related = relatedMcpServers(connector.id, servers);
  const prompts = QUICK_ACTION_PROMPTS[connector.id] ?? [];
  return (
    <div class="connection-row" style={{ flexDirection: "column", alignItems: "stretch", gap: "8px" }}>
      <div style={{ display: "flex", alignItems: "center", gap: "8px" }}>
        <span class={connector.running ? "status-dot green" : "status-dot dim"} />
        <strong>{connector.label}</strong>
        <span class="status-pill muted">{connector.running ? "running" : "offline"}</span>
      </div>
      {connector.detail ? (
        <p class="project-meta" style={{ paddingLeft: "18px" }}>
          {connector.detail}
        </p>
      ) : null}
      {related.length ? (
        <div style={INDENTED_ROW}>
          {related.map((server) => {
            const running = server.status === "running";
            return (
              <span class="attachment-chip" title={server.description ?? ""} key={server.id}>
                <span class={running ? "status-dot green" : "status-dot dim"} />
                <span class="attachment-chip-name">{server.name}</span>
                <button
                  type="button"
                  class="attachment-chip-remove"
                  onClick={() => void (running ? stopMcpServer(server.id) : startMcpServer(server.id))}
                >
                  {running ? "stop" : "start"}
                </button>
              </span>
            );
          })}
        </div>
      ) : null}
      {prompts.length ? (
        <div style={INDENTED_ROW}>
          {prompts.map((quick) => (
            <button type="button" class="mini-btn" key={quick.label} onClick={() => placePrompt(quick.prompt)}>
              {quick.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function ConnectionsModal() {
  const { workspace, mcp } = state.value;
  const connectors = workspace?.connections?.connectors ?? [];
  const runningApps = workspace?.connections?.runningApps ?? [];
  const servers = mcp?.servers ?? [];
  return (
    <section class="modal-panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Connections</p>
          <h2>Local Integrations</h2>
        </div>
        <div style={{ display: "flex", gap: "6px" }}>
          <button type="button" class="mini-btn" onClick={() => void Promise.all([refreshConnections(), refreshMcp()])}>
            Refresh
          </button>
          <button type="button" class="mini-btn" data-close-modal="connections">
            Close
          </button>
        </div>
      </div>
      <p class="panel-copy">
        Didazur surfaces local apps it detects on this machine and the MCP servers that can drive them. Start a server to make its
        tools available to Hermes, or drop a suggested prompt straight into the chat composer.
      </p>
      <p class="modal-section-title">Detected Connectors</p>
      <div class="connections-list">
        {connectors.length ? (
          connectors.map((connector) => <ConnectorRow connector={connector} servers={servers} key={connector.id} />)
        ) : (
          <p class="project-meta">Nothing detected yet. Launch Blender, Unreal, Ollama, Discord or Slack and click Refresh.</p>
        )}
      </div>
      <p class="modal-section-title">Running Applications</p>
      <div class="running-apps">
        {runningApps.length ? (
          runningApps.map((app, index) => (
            <div class="connection-row" key={index}>
              <span style={{ display: "flex", alignItems: "center", gap: "8px" }}>
                <span class="status-dot green" />
                {app.displayName || app.name || "Application"}
              </span>
              {app.mainWindowTitle ? <span class="project-meta">{app.mainWindowTitle}</span> : null}
            </div>
          ))
        ) : (
          <p class="project-meta">No recognized applications running.</p>
        )}
      </div>
    </section>
  );
}
