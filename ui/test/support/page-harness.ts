import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import type { BridgeScript, RecordedCall, ScriptedReply } from "./fake-bridge.js";
import { startStaticServer, type StaticServer } from "./static-server";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../..");

function readEnvFile(path: string): Record<string, string> {
  const values: Record<string, string> = {};
  for (const line of readFileSync(path, "utf8").split("\n")) {
    const match = /^\s*([A-Z0-9_]+)\s*=\s*(.*?)\s*$/.exec(line);
    if (match) values[match[1]] = match[2];
  }
  return values;
}

export const buildEnv = readEnvFile(join(uiDir, ".env.test"));
export const distDir = process.env.DIDAZUR_PAGE_DIST_DIR || join(uiDir, "dist");
export const outputDir = process.env.DIDAZUR_PAGE_OUTPUT_DIR || join(uiDir, "test-results");

// The fake is injected as its own source text, so the page sees exactly the
// object the unit tests use, installed before any page script runs.
const fakeBridgeSource = readFileSync(join(here, "fake-bridge.js"), "utf8").replace(
  "export function installFakeBridge",
  "function installFakeBridge",
);

export interface Harness {
  browser: Browser;
  server: StaticServer;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await startStaticServer(distDir, {
    apiBase: buildEnv.VITE_APP_API_BASE_URL,
    supabase: buildEnv.VITE_APP_SUPABASE_URL,
    fontStyles: buildEnv.VITE_FONT_STYLE_ORIGIN,
    fontFiles: buildEnv.VITE_FONT_FILE_ORIGIN,
  });
  const browser = await chromium.launch({ executablePath: process.env.DIDAZUR_CHROMIUM || "/usr/bin/chromium" });
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export class PageBridge {
  readonly errors: string[] = [];

  constructor(readonly page: Page) {
    page.on("pageerror", (error) => this.errors.push(error.message));
  }

  calls(): Promise<RecordedCall[]> {
    return this.page.evaluate(() => (window as unknown as { __fakeBridge: { calls: RecordedCall[] } }).__fakeBridge.calls);
  }

  async commands(name?: string): Promise<RecordedCall[]> {
    return (await this.calls()).filter((call) => call.name !== "listen" && (!name || call.name === name));
  }

  async waitForCall(name: string, count = 1): Promise<void> {
    await this.page.waitForFunction(
      ([wanted, times]) =>
        (window as unknown as { __fakeBridge: { calls: RecordedCall[] } }).__fakeBridge.calls.filter((call) => call.name === wanted)
          .length >= times,
      [name, count] as const,
    );
  }

  // Resolves once that many calls of the command have been answered and the
  // page has run what it chains on the answer (an evaluate follows the
  // page's pending promise jobs).
  async waitForAnswer(name: string, count = 1): Promise<void> {
    await this.page.waitForFunction(
      ([wanted, times]) =>
        (window as unknown as { __fakeBridge: { settled: string[] } }).__fakeBridge.settled.filter((n) => n === wanted).length >= times,
      [name, count] as const,
    );
    await this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  setReply(name: string, reply: ScriptedReply | ScriptedReply[]): Promise<void> {
    return this.page.evaluate(([n, r]) => (window as never as { __fakeBridge: { setReply: Function } }).__fakeBridge.setReply(n, r), [
      name,
      reply,
    ] as const);
  }

  emit(name: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([n, p]) => (window as never as { __fakeBridge: { emit: Function } }).__fakeBridge.emit(n, p), [
      name,
      payload,
    ] as const);
  }

  release(name: string, reply: ScriptedReply): Promise<void> {
    return this.page.evaluate(([n, r]) => (window as never as { __fakeBridge: { release: Function } }).__fakeBridge.release(n, r), [
      name,
      reply,
    ] as const);
  }

  // The notice toast as "type: text", or null while none shows.
  notice(): Promise<string | null> {
    return this.page.evaluate(() => {
      const toast = document.querySelector(".notice");
      return toast ? `${[...toast.classList].filter((c) => c !== "notice").join(" ")}: ${toast.textContent}` : null;
    });
  }

  // Answers the web view's prompt and confirm dialogs in order: a text
  // accepts a prompt with it, true accepts, null dismisses. Returns the
  // messages seen, with a prompt's filled-in default after " | ".
  answerDialogs(answers: (string | boolean | null)[]): string[] {
    const seen: string[] = [];
    this.page.on("dialog", (dialog) => {
      seen.push(dialog.defaultValue() ? `${dialog.message()} | ${dialog.defaultValue()}` : dialog.message());
      const answer = answers.shift();
      if (answer === null || answer === undefined || answer === false) void dialog.dismiss();
      else void dialog.accept(typeof answer === "string" ? answer : undefined);
    });
    return seen;
  }

  async screenshot(name: string): Promise<string> {
    mkdirSync(outputDir, { recursive: true });
    const path = join(outputDir, `${name}.png`);
    await this.page.screenshot({ path, animations: "disabled" });
    return path;
  }
}

export interface OpenOptions {
  width?: number;
  height?: number;
  storage?: Record<string, string>;
  withoutBridge?: boolean;
  withMotion?: boolean;
}

// Opens the built page in a fresh browser context with the fake bridge.
export async function openPage(harness: Harness, script: BridgeScript, options: OpenOptions = {}): Promise<PageBridge> {
  const context = await harness.browser.newContext({ viewport: { width: options.width ?? 1040, height: options.height ?? 760 } });
  const page = await context.newPage();
  // Below the test's own time-out, so a missing element fails with its selector.
  page.setDefaultTimeout(10000);
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (!options.withoutBridge) {
    await page.addInitScript({ content: `${fakeBridgeSource}\ninstallFakeBridge(${JSON.stringify(script)});` });
  }
  const bridge = new PageBridge(page);
  await page.goto(`${harness.server.url}/`);
  // Endless animations behind blurred layers make every frame costly in a
  // software-rendered browser; the tests read classes, not motion.
  if (!options.withMotion) {
    await page.addStyleTag({ content: "*, *::before, *::after { animation: none !important; transition: none !important; }" });
  }
  return bridge;
}

// Opens the page signed in and waits until the start-up has read everything.
export async function openWorkspace(harness: Harness, replies: Record<string, unknown>, options: OpenOptions = {}): Promise<PageBridge> {
  const bridge = await openPage(harness, { replies: replies as BridgeScript["replies"] }, options);
  await bridge.page.waitForSelector(".workspace-screen.active");
  await bridge.waitForCall("mcp_autostart");
  return bridge;
}
