import { useEffect } from "preact/hooks";
import {
  checkDesktopUpdates,
  failureText,
  listen,
  refreshBridge,
  refreshDesktopUpdateStatus,
  refreshSignedInState,
  scheduleWorkspaceRefresh,
  setNotice,
  type EventHandler,
} from "./actions";
import { EVENTS } from "./constants";
import { isBridgeBlocked, signedIn, startFailureAuth, state, updateState, type DesktopUpdateStatus } from "./state";
import { BridgeSetupScreen } from "./components/BridgeSetupScreen";
import { LoginScreen } from "./components/LoginScreen";
import { WorkspaceScreen } from "./components/WorkspaceScreen";

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export function onDesktopUpdate(payload: unknown): void {
  if (!isObject(payload)) return;
  const previous = state.value.desktopUpdate?.status ?? null;
  const next = payload as unknown as DesktopUpdateStatus;
  updateState({ desktopUpdate: next });
  if (next.status === "installing" && previous !== "installing") {
    setNotice("success", "Applying the latest update. The app may close to finish installation.");
  } else if (next.status === "error" && typeof next.lastError === "string" && next.lastError) {
    setNotice("error", next.lastError);
  }
}

export function onTrayHidden(payload: unknown): void {
  let text = "Didazur is still running in the tray.";
  if (isObject(payload) && typeof payload.message === "string" && payload.message) {
    text = payload.message;
  } else if (typeof payload === "string" && payload) {
    text = payload;
  }
  setNotice("success", text);
}

const SUBSCRIPTIONS: [string, EventHandler][] = [
  [EVENTS.authUpdated, () => void refreshSignedInState().catch(() => undefined)],
  [EVENTS.workspaceUpdated, () => scheduleWorkspaceRefresh()],
  [EVENTS.desktopUpdate, (event) => onDesktopUpdate(event?.payload)],
  [EVENTS.trayHidden, (event) => onTrayHidden(event?.payload)],
  [EVENTS.bridgeUpdated, () => void refreshBridge()],
];

export async function runStartup(): Promise<void> {
  try {
    for (const [name, handler] of SUBSCRIPTIONS) await listen(name, handler);
    await refreshBridge();
    await refreshDesktopUpdateStatus();
    await checkDesktopUpdates(true);
    await refreshSignedInState();
  } catch (failure) {
    updateState({ auth: startFailureAuth(failureText(failure)) });
  }
}

export function App() {
  useEffect(() => {
    void runStartup();
  }, []);

  const current = state.value;
  let screen;
  if (isBridgeBlocked(current.bridge)) {
    screen = <BridgeSetupScreen bridge={current.bridge!} />;
  } else if (signedIn.value) {
    screen = <WorkspaceScreen />;
  } else {
    screen = <LoginScreen />;
  }
  const notice = current.notice;
  return (
    <div class="app-shell">
      {screen}
      {notice && notice.text ? <div class={`notice ${notice.type}`}>{notice.text}</div> : null}
    </div>
  );
}
