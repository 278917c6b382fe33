import { useState } from "preact/hooks";
import { failureText, refreshSignedInState, sendMagicLink, signInWithPassword } from "../actions";
import { LAST_EMAIL_KEY } from "../constants";
import { startFailureText, state } from "../state";

type Mode = "password" | "magic";

const HERO_POINTS = [
  ["01", "Sign in once", "Your Brelna account attaches to this machine inside a native panel."],
  ["02", "Open or attach a project", "Work from your actual local root, not a cloud-only shell."],
  ["03", "Chat with Brelna Agent", "Prompt changes, run previews, approve actions — all from the workspace."],
];

function readLastEmail(): string {
  try {
    return localStorage.getItem(LAST_EMAIL_KEY) ?? "";
  } catch {
    return "";
  }
}

function storeLastEmail(email: string): void {
  try {
    localStorage.setItem(LAST_EMAIL_KEY, email);
  } catch {
    // a full or refused storage only costs the remembered address
  }
}

export function LoginScreen() {
  const [mode, setMode] = useState<Mode>("password");
  const [email, setEmail] = useState(readLastEmail);
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState("Sign in to get started.");
  const [busy, setBusy] = useState(false);

  async function signIn() {
    if (email === "" || password === "") {
      setStatus("Enter your email and password.");
      return;
    }
    setBusy(true);
    storeLastEmail(email);
    setStatus("Signing in...");
    try {
      await signInWithPassword(email, password);
      setPassword("");
      await refreshSignedInState();
    } catch (failure) {
      setStatus(failureText(failure) || "Could not sign you in.");
    }
    setBusy(false);
  }

  async function requestMagicLink() {
    if (email === "") {
      setStatus("Enter your email address.");
      return;
    }
    setBusy(true);
    storeLastEmail(email);
    setStatus("Sending magic link...");
    try {
      await sendMagicLink(email);
      setStatus("Magic link sent. Finish login in your browser on this device.");
    } catch (failure) {
      setStatus(failureText(failure));
    }
    setBusy(false);
  }

  // A start that failed after the session was read says why here.
  const startFailure = startFailureText(state.value.auth);
  const primary = mode === "password" ? signIn : requestMagicLink;
  const onEnter = (event: KeyboardEvent) => {
    if (event.key === "Enter") {
      event.preventDefault();
      if (!busy) void primary();
    }
  };

  return (
    <section class="screen login-screen active">
      <div class="login-grid">
        <div class="login-panel hero-panel">
          <p class="eyebrow">Brelna Didazur</p>
          <div class="hero-copy">
            <h1>Your local command center for projects, previews, and Brelna{"\u00a0"}Agent.</h1>
            <p>
              Didazur opens your real files, runs your local dev server, keeps preview selection inside the app, and
              gives Brelna Agent a native workspace to operate from — all without leaving your desktop.
            </p>
          </div>
          <div class="hero-points">
            {HERO_POINTS.map(([index, title, line]) => (
              <div class="hero-point" key={index}>
                <span class="point-index">{index}</span>
                <div>
                  <strong>{title}</strong>
                  <p>{line}</p>
                </div>
              </div>
            ))}
          </div>
        </div>
        <div class="login-panel auth-panel">
          <p class="eyebrow">Sign In</p>
          <h2>Didazur this desktop to Brelna.</h2>
          <p class="panel-copy">Use your Brelna account to unlock local files, preview control, and Brelna Agent.</p>
          <div class="auth-mode">
            <button type="button" class={mode === "password" ? "mode-btn active" : "mode-btn"} onClick={() => setMode("password")}>
              Password
            </button>
            <button type="button" class={mode === "magic" ? "mode-btn active" : "mode-btn"} onClick={() => setMode("magic")}>
              Magic Link
            </button>
          </div>
          <label class="field">
            <span>Email</span>
            <input
              type="email"
              autocomplete="email"
              placeholder="you@example.com"
              value={email}
              onInput={(event) => setEmail(event.currentTarget.value)}
              onKeyDown={onEnter}
            />
          </label>
          {mode === "password" ? (
            <label class="field">
              <span>Password</span>
              <input
                type="password"
                autocomplete="current-password"
                placeholder="Your password"
                value={password}
                onInput={(event) => setPassword(event.currentTarget.value)}
                onKeyDown={onEnter}
              />
            </label>
          ) : null}
          <div class="auth-actions">
            <button type="button" class="primary-btn" disabled={busy} onClick={() => void primary()}>
              {mode === "password" ? "Sign In" : "Send Magic Link"}
            </button>
            {mode === "magic" ? (
              <button type="button" class="ghost-btn" onClick={() => void refreshSignedInState().catch(() => undefined)}>
                I finished login
              </button>
            ) : null}
          </div>
          <p class={startFailure == null ? "status-line" : "status-line error"}>{startFailure ?? status}</p>
        </div>
      </div>
    </section>
  );
}
