export type ScriptedReply = { ok?: unknown; error?: string; delayMs?: number; hold?: boolean };

export interface BridgeScript {
  replies?: Record<string, ScriptedReply | ScriptedReply[]>;
  listenErrors?: Record<string, string>;
}

export interface RecordedCall {
  name: string;
  args: Record<string, unknown> | undefined;
}

export interface FakeBridgeControl {
  calls: RecordedCall[];
  settled: string[];
  reset(script?: BridgeScript): void;
  setReply(name: string, reply: ScriptedReply | ScriptedReply[]): void;
  emit(name: string, payload: unknown): void;
  release(name: string, reply: ScriptedReply): void;
  heldCount(name: string): number;
  listenerCount(name: string): number;
}

export function installFakeBridge(script?: BridgeScript): FakeBridgeControl;
