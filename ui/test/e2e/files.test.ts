import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fileEntry, readFile, signedInReplies, workspaceSnapshot } from "../support/records";
import { openWorkspace, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const ROOT = "/home/dev/game";
const rootListing = [
  fileEntry(`${ROOT}/src`, "directory", { hasChildren: true }),
  fileEntry(`${ROOT}/empty`, "directory"),
  fileEntry(`${ROOT}/notes.md`, "file", { sizeBytes: 1536 }),
  fileEntry(`${ROOT}/blank.txt`, "file"),
];
const srcListing = [fileEntry(`${ROOT}/src/main.ts`, "file", { sizeBytes: 20 })];

async function filesPanel(overrides: Record<string, unknown> = {}, root: string | null = ROOT): Promise<PageBridge> {
  const replies = signedInReplies({
    workspace_snapshot: { ok: workspaceSnapshot(root) },
    workspace_list_directory: { ok: rootListing },
    ...overrides,
  });
  const bridge = await openWorkspace(harness, replies);
  await bridge.page.click(".nav-tab >> text=Files");
  return bridge;
}

const rows = (bridge: PageBridge) =>
  bridge.page.$$eval(".file-list .file-row", (elements) =>
    elements.map((row) => `${row.querySelector(".file-open > span")?.textContent} | ${row.querySelector(".file-hint")?.textContent}${row.classList.contains("active") ? " *" : ""}`),
  );
const listed = async (bridge: PageBridge) => (await bridge.commands("workspace_list_directory")).map((call) => call.args?.path);

describe("files panel", () => {
  it("lists the root, goes into a folder and back up to the root only", async () => {
    const bridge = await filesPanel({ workspace_list_directory: [{ ok: rootListing }, { ok: srcListing }, { ok: rootListing }] });
    await bridge.waitForAnswer("workspace_list_directory");
    expect(await bridge.page.textContent(".file-panel h2")).toBe("game");
    expect(await rows(bridge)).toEqual([
      "📁 src | directory · contains items",
      "📁 empty | directory",
      "📄 notes.md | file · 1.5 KB",
      "📄 blank.txt | file",
    ]);
    await bridge.screenshot("files-panel");
    await bridge.page.click("text=📁 src");
    await bridge.waitForAnswer("workspace_list_directory", 2);
    expect(await bridge.page.textContent(".file-panel h2")).toBe("src");
    await bridge.page.click(`text="Up"`);
    await bridge.waitForAnswer("workspace_list_directory", 3);
    await bridge.page.click(`text="Up"`);
    expect(await listed(bridge)).toEqual([ROOT, `${ROOT}/src`, ROOT]);
  });

  // The listed folder is the root spelled another way; Up stops at the root.
  it.each([
    ["a Windows root in another spelling", "C:/Work/Game/", "c:\\work\\game", null],
    ["a Linux root with a trailing separator", "/home/dev/game/", "/home/dev/game", null],
    ["a Linux root in other letter case", "/home/dev/Game", "/home/dev/game", "/home/dev"],
  ])("Up from %s", async (_name, root, current, parent) => {
    const listing = { ok: [fileEntry(current, "directory")] };
    const bridge = await filesPanel({ workspace_list_directory: [listing, { ok: srcListing }] }, root);
    await bridge.page.click(".file-open");
    await bridge.waitForAnswer("workspace_list_directory", 2);
    await bridge.page.click(`text="Up"`);
    if (parent) await bridge.waitForAnswer("workspace_list_directory", 3);
    expect(await listed(bridge)).toEqual(parent ? [root, current, parent] : [root, current]);
    await bridge.page.context().close();
  });

  it("creates, renames and deletes through the web view's dialogs", async () => {
    const bridge = await filesPanel({
      workspace_create_path: { ok: { path: `${ROOT}/notes2.md`, name: "notes2.md", sizeBytes: 0, binary: false } },
      workspace_rename_path: { ok: { path: `${ROOT}/plan.md`, name: "plan.md", sizeBytes: 0, binary: false } },
      workspace_delete_path: { ok: true },
    });
    await bridge.waitForAnswer("workspace_list_directory");
    // cancelled, blank, unchanged and refused answers send nothing
    const seen = bridge.answerDialogs([null, "notes2.md", "", "notes.md", "plan.md", false, true, "src2"]);
    await bridge.page.click(`text="+ New"`);
    await bridge.page.click(`text="New File"`);
    expect(await bridge.page.locator(`text="New Folder"`).count()).toBe(0);
    await bridge.page.click(`text="+ New"`);
    await bridge.page.click(`text="New File"`);
    await bridge.waitForCall("workspace_create_path");
    const row = (name: string) => `.file-row:has-text("${name}")`;
    await bridge.page.click(`${row("notes.md")} >> [title=Rename]`);
    await bridge.page.click(`${row("notes.md")} >> [title=Rename]`);
    await bridge.page.click(`${row("notes.md")} >> [title=Rename]`);
    await bridge.waitForCall("workspace_rename_path");
    await bridge.page.click(`${row("blank.txt")} >> [title=Delete]`);
    await bridge.page.click(`${row("blank.txt")} >> [title=Delete]`);
    await bridge.waitForCall("workspace_delete_path");
    await bridge.page.click(`${row("src")} >> [title=Rename]`);
    await bridge.waitForCall("workspace_rename_path", 2);
    expect(seen).toEqual([
      "New file name (e.g. notes.md):",
      "New file name (e.g. notes.md):",
      "Rename to: | notes.md",
      "Rename to: | notes.md",
      "Rename to: | notes.md",
      "Delete blank.txt? This cannot be undone.",
      "Delete blank.txt? This cannot be undone.",
      "Rename to: | src",
    ]);
    expect((await bridge.commands()).filter((call) => call.name.match(/create_path|rename_path|delete_path/))).toEqual([
      { name: "workspace_create_path", args: { path: `${ROOT}/notes2.md`, kind: "file" } },
      { name: "workspace_rename_path", args: { path: `${ROOT}/notes.md`, newPath: `${ROOT}/plan.md` } },
      { name: "workspace_delete_path", args: { path: `${ROOT}/blank.txt` } },
      { name: "workspace_rename_path", args: { path: `${ROOT}/src`, newPath: `${ROOT}/src2` } },
    ]);
    await bridge.waitForAnswer("workspace_rename_path", 2);
    expect(await bridge.notice()).toBe("success: Renamed.");
  });

  it("edits a text file and saves it with Ctrl+S", async () => {
    const path = `${ROOT}/notes.md`;
    const bridge = await filesPanel({
      workspace_read_file: [{ ok: readFile(path, "# Notes\n") }, { ok: readFile(path, "# Notes\nmore\n") }],
      workspace_write_file: { ok: { path, name: "notes.md", sizeBytes: 14, binary: false } },
    });
    await bridge.page.click("text=📄 notes.md");
    await bridge.page.waitForSelector(".file-editor");
    expect(await rows(bridge)).toContain("📄 notes.md | file · 1.5 KB *");
    const header = () => bridge.page.textContent(".file-editor-header .file-hint");
    expect(await header()).toBe("8 B · markdown");
    expect(await bridge.page.isDisabled(`text="Save"`)).toBe(true);
    await bridge.page.click(".file-editor");
    await bridge.page.keyboard.press("End");
    await bridge.page.keyboard.type("more\n");
    expect(await header()).toBe("8 B · markdown · modified");
    expect(await bridge.page.isEnabled(`text="Save"`)).toBe(true);
    await bridge.screenshot("files-editor");
    await bridge.page.keyboard.press("Control+s");
    await bridge.waitForAnswer("workspace_read_file", 2);
    expect((await bridge.commands("workspace_write_file"))[0].args).toEqual({ path, content: "# Notes\nmore\n", encoding: "utf8" });
    expect(await bridge.notice()).toBe("success: Saved notes.md");
    expect(await header()).toBe("13 B · markdown");
  });

  it.each([
    ["truncated", { truncated: true, sizeBytes: 5_000_000 }, "4.8 MB · markdown · truncated", ".file-editor"],
    ["binary", { binary: true, content: "AAEC", sizeBytes: 3, mimeType: "image/png", languageHint: "binary" }, "3 B · binary · binary", ".file-preview"],
  ])("a %s file is never written back", async (_name, extra, hint, body) => {
    const path = `${ROOT}/notes.md`;
    const bridge = await filesPanel({ workspace_read_file: { ok: readFile(path, "partial", extra) } });
    await bridge.page.click("text=📄 notes.md");
    await bridge.page.waitForSelector(body);
    if (body === ".file-editor") {
      await bridge.page.fill(".file-editor", "changed");
      await bridge.page.keyboard.press("Control+s");
    } else {
      expect(await bridge.page.textContent(".file-preview")).toBe("Binary file (image/png) — 3 B.Use the system default app to view or edit.");
      await bridge.screenshot("files-binary");
    }
    expect(await bridge.page.textContent(".file-editor-header .file-hint")).toBe(
      body === ".file-editor" ? `${hint} · modified` : hint,
    );
    expect(await bridge.page.isDisabled(`text="Save"`)).toBe(true);
    expect(await bridge.commands("workspace_write_file")).toEqual([]);
    await bridge.page.context().close();
  });

  it("reveals and opens the open file", async () => {
    const path = `${ROOT}/notes.md`;
    const bridge = await filesPanel({
      workspace_read_file: { ok: readFile(path, "x") },
      workspace_reveal_path: { ok: true },
      workspace_open_external: { error: "No application is registered" },
    });
    await bridge.page.click("text=📄 notes.md");
    await bridge.page.click("[title='Reveal in file explorer']");
    await bridge.page.click("[title='Open with system default']");
    await bridge.page.waitForSelector(".notice.error");
    expect([await bridge.commands("workspace_reveal_path"), await bridge.notice()]).toEqual([
      [{ name: "workspace_reveal_path", args: { path } }],
      "error: No application is registered",
    ]);
  });

  it("searches, opens a hit and clears back to the listing", async () => {
    const bridge = await filesPanel({
      workspace_search_files: [{ ok: [fileEntry(`${ROOT}/src/main.ts`, "file", { sizeBytes: 20 })] }, { ok: [] }],
      workspace_read_file: { ok: readFile(`${ROOT}/src/main.ts`, "x") },
    });
    await bridge.waitForAnswer("workspace_list_directory");
    await bridge.page.fill(".file-search", " main ");
    await bridge.page.press(".file-search", "Enter");
    await bridge.waitForAnswer("workspace_search_files");
    expect(await rows(bridge)).toEqual(["main.ts | file · 20 B"]);
    await bridge.page.click(".file-row >> text=main.ts");
    await bridge.waitForAnswer("workspace_read_file");
    await bridge.page.click(`text="Clear"`);
    expect([await bridge.page.inputValue(".file-search"), (await rows(bridge)).length]).toEqual(["", 4]);
    // a search that finds nothing leaves the listing on show
    await bridge.page.fill(".file-search", "zzz");
    await bridge.page.click(`text="Search"`);
    await bridge.waitForAnswer("workspace_search_files", 2);
    expect((await rows(bridge)).length).toBe(4);
    expect((await bridge.commands("workspace_search_files")).map((call) => call.args)).toEqual([
      { query: " main ", maxResults: 200 },
      { query: "zzz", maxResults: 200 },
    ]);
  });

  it("without a root there is nothing to browse", async () => {
    const bridge = await filesPanel({}, null);
    expect(await bridge.page.textContent(".file-list")).toBe("Attach or open a project to browse files.");
    expect(await bridge.page.isDisabled(`text="Search"`)).toBe(true);
    expect(await bridge.page.isDisabled(`text="+ New"`)).toBe(true);
    expect(await bridge.page.isDisabled(`text="Up"`)).toBe(true);
    expect(await bridge.commands("workspace_list_directory")).toEqual([]);
  });
});
