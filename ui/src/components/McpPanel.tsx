import { useEffect, useState } from "preact/hooks";
import { refreshMcp, removeMcpServer, saveMcpServer, startMcpServer, stopMcpServer } from "../actions";
import { state, type McpServerRow } from "../state";

type TypedEnv = Record<string, Record<string, string>>;

const SECRET_NAME = /token|key|secret|password/i;

export function installableEntries(servers: McpServerRow[], catalog: McpServerRow[]): McpServerRow[] {
  return catalog.filter((entry) => !servers.some((server) => server.id === entry.id));
}

interface ServerBoxProps {
  server: McpServerRow;
  expanded: boolean;
  typed: Record<string, string> | undefined;
  onToggle(): void;
  onType(name: string, value: string): void;
  onSaveEnv(): void;
}

function ServerBox({ server, expanded, typed, onToggle, onType, onSaveEnv }: ServerBoxProps) {
  const running = server.status === "running";
  const tools = server.tools ?? [];
  const env = server.env ?? {};
  const names = Object.keys(env);
  return (
    <div
      class="mcp-server"
      style={{ border: "1px solid #2a2a2a", borderRadius: "6px", padding: "8px", marginBottom: "6px", background: "#0f0f0f" }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: "6px" }}>
        <button type="button" class="mcp-toggle" style={{ flex: 1, minWidth: 0, textAlign: "left" }} onClick={onToggle}>
          <span style={{ display: "flex", alignItems: "center", gap: "6px" }}>
            <span
              class="mcp-dot"
              style={{ width: "8px", height: "8px", borderRadius: "50%", flex: "0 0 auto", background: running ? "#4ade80" : "#666" }}
            />
            <strong>{server.name}</strong>
            <span class="file-hint">{server.category}</span>
          </span>
          <span class="file-hint" style={{ display: "block" }}>
            {server.description}
            {tools.length ? ` · ${tools.length} tools` : ""}
          </span>
        </button>
        {running ? (
          <button type="button" class="mini-btn" onClick={() => void stopMcpServer(server.id)}>
            Stop
          </button>
        ) : (
          <button type="button" class="mini-btn" onClick={() => void startMcpServer(server.id)}>
            Start
          </button>
        )}
        <button type="button" class="mini-btn" onClick={() => void removeMcpServer(server.id)}>
          Remove
        </button>
      </div>
      {server.lastError ? (
        <p class="mcp-error" style={{ color: "#f87171", fontFamily: "var(--font-code)", fontSize: "11px" }}>
          {server.lastError}
        </p>
      ) : null}
      {expanded ? (
        <div class="mcp-expansion" style={{ marginTop: "8px", paddingTop: "8px", borderTop: "1px solid #2a2a2a" }}>
          <p class="file-hint">
            Command: <code>{[server.command ?? "", (server.args ?? []).join(" ")].join(" ")}</code>
          </p>
          {names.length ? (
            <>
              <p class="eyebrow">Environment</p>
              {names.map((name) => {
                const secret = SECRET_NAME.test(name);
                return (
                  <div key={name} style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: "6px", marginTop: "4px" }}>
                    <code style={{ fontSize: "11px", minWidth: "140px" }}>{name}</code>
                    <input
                      type={secret ? "password" : "text"}
                      placeholder={secret ? "(secret)" : undefined}
                      aria-label={name}
                      value={typed && name in typed ? typed[name] : env[name]}
                      onInput={(event) => onType(name, event.currentTarget.value)}
                      style={{
                        flex: "1 1 120px",
                        minWidth: 0,
                        padding: "3px 6px",
                        background: "#0a0a0a",
                        border: "1px solid #333",
                        borderRadius: "3px",
                        color: "#eee",
                        fontSize: "11px",
                      }}
                    />
                  </div>
                );
              })}
              {typed && Object.keys(typed).length ? (
                <button type="button" class="mini-btn" style={{ marginTop: "6px" }} onClick={onSaveEnv}>
                  Save Env
                </button>
              ) : null}
            </>
          ) : null}
          {tools.length ? (
            <>
              <p class="eyebrow" style={{ marginTop: "6px" }}>
                Tools
              </p>
              <ul style={{ paddingLeft: "18px", fontSize: "11px" }}>
                {tools.map((tool) => (
                  <li key={tool.name}>
                    <code>{tool.name}</code>
                    {tool.description ? <span class="file-hint"> — {tool.description}</span> : null}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export function McpPanel() {
  const mcp = state.value.mcp;
  const [expandedId, setExpandedId] = useState<string | null>(null);
  const [editEnv, setEditEnv] = useState<TypedEnv>({});

  useEffect(() => {
    if (mcp === null) void refreshMcp();
  }, [mcp]);

  const servers = mcp?.servers ?? [];
  const available = installableEntries(servers, mcp?.catalog ?? []);

  const saveEnv = async (server: McpServerRow) => {
    const typed = editEnv[server.id] ?? {};
    await saveMcpServer({ ...server, env: { ...(server.env ?? {}), ...typed } });
    setEditEnv((current) => {
      const next = { ...current };
      delete next[server.id];
      return next;
    });
  };

  return (
    <section class="panel">
      <div class="panel-header">
        <div>
          <p class="eyebrow">Model Context Protocol</p>
          <h2>MCP Servers</h2>
        </div>
        <button type="button" class="mini-btn" onClick={() => void refreshMcp()}>
          Refresh
        </button>
      </div>
      {mcp === null ? (
        <p class="project-meta">Loading MCP catalog...</p>
      ) : (
        <>
          <p class="eyebrow muted">Installed ({servers.length})</p>
          {servers.length ? (
            servers.map((server) => (
              <ServerBox
                key={server.id}
                server={server}
                expanded={expandedId === server.id}
                typed={editEnv[server.id]}
                onToggle={() => setExpandedId(expandedId === server.id ? null : server.id)}
                onType={(name, value) =>
                  setEditEnv((current) => ({ ...current, [server.id]: { ...(current[server.id] ?? {}), [name]: value } }))
                }
                onSaveEnv={() => void saveEnv(server)}
              />
            ))
          ) : (
            <p class="project-meta">No MCP servers installed yet.</p>
          )}
          {available.length ? (
            <>
              <p class="eyebrow muted" style={{ marginTop: "12px" }}>
                Available ({available.length})
              </p>
              {available.map((entry) => (
                <div
                  class="mcp-catalog-entry"
                  key={entry.id}
                  style={{
                    display: "flex",
                    alignItems: "center",
                    gap: "6px",
                    border: "1px solid #1a1a1a",
                    borderRadius: "6px",
                    padding: "6px 8px",
                    marginBottom: "4px",
                  }}
                >
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <strong>{entry.name}</strong> <span class="file-hint">{entry.category}</span>
                    <p class="file-hint">{entry.description}</p>
                  </div>
                  <button type="button" class="mini-btn" onClick={() => void saveMcpServer({ ...entry, enabled: true })}>
                    Install
                  </button>
                </div>
              ))}
            </>
          ) : null}
        </>
      )}
    </section>
  );
}
