import { describe, expect, it } from "vitest";
import {
  classifyApprovalScope,
  decode,
  extractCommandPaths,
  folderName,
  formatBytes,
  formatTimestamp,
  humanizeToken,
  joinPath,
  normalizePath,
  parentPath,
  pathWithinRoot,
  samePath,
  siblingPath,
  shortenPath,
} from "../../src/utils";

describe("shortenPath", () => {
  const longPath = "C:\\Users\\developer\\Documents\\Games\\Projects\\space-shooter";
  const cases: [string | null, number | undefined, string][] = [
    [null, undefined, ""],
    ["", undefined, ""],
    ["C:\\short", undefined, "C:\\short"],
    [longPath, undefined, "C:\\...\\Projects\\space-shooter"],
    [longPath.replace(/\\/g, "/"), undefined, "C:\\...\\Projects\\space-shooter"],
    // 46 characters in three parts stays whole
    ["C:\\" + "a".repeat(20) + "\\" + "b".repeat(21), undefined, "C:\\" + "a".repeat(20) + "\\" + "b".repeat(21)],
    [longPath, longPath.length, longPath],
    ["C:\\one\\two\\three\\", 10, "C:\\...\\three\\"],
    // POSIX paths keep "/" and their leading root
    ["/home/u/Documents/Brelna/Projects/space", 20, "/home/.../Projects/space"],
    ["/home/developer/Documents/Games/Projects/space-shooter", undefined, "/home/.../Projects/space-shooter"],
    ["/home/u/Documents/Brelna/Projects/space", 45, "/home/u/Documents/Brelna/Projects/space"],
    ["home/u/Documents/Brelna/Projects/space", 20, "home/.../Projects/space"],
    ["/" + "a".repeat(30) + "/" + "b".repeat(30), undefined, "/" + "a".repeat(30) + "/" + "b".repeat(30)],
    // a backslash is a name character there
    ["/home/u/Documents/Brelna/Pro\\jects/space", 20, "/home/.../Pro\\jects/space"],
  ];
  it.each(cases)("%s (max %s)", (path, max, expected) => {
    expect(shortenPath(path, max)).toBe(expected);
  });
});

describe("path texts", () => {
  it.each([
    ["C:/work/game/", "game"],
    ["C:\\work\\game", "game"],
    ["game", "game"],
    ["", ""],
    [null, ""],
    ["\\\\//", "\\\\//"],
    ["/home/u/Projects/space/", "space"],
    ["/home/u/odd\\name", "odd\\name"],
    ["/", "/"],
  ])("folderName(%s) is %s", (path, expected) => {
    expect(folderName(path)).toBe(expected);
  });

  it.each([
    ["C:/Work/Game//", "c:\\work\\game"],
    ["C:\\", "c:"],
    ["\\\\Server\\Share\\", "\\\\server\\share"],
    // POSIX names are case-sensitive: only the separators are unified
    ["/home/Dev/Game/", "/home/Dev/Game"],
    ["/home/a\\b", "/home/a\\b"],
    ["Game\\Sub\\", "Game\\Sub"],
    [null, ""],
  ])("normalizePath(%s) is %s", (path, expected) => {
    expect(normalizePath(path)).toBe(expected);
  });

  it.each([
    ["C:\\work\\game", "C:\\work\\game", true],
    ["c:/WORK/game/src/main.ts", "C:\\work\\game\\", true],
    ["C:\\work\\gamex\\a", "C:\\work\\game", false],
    ["C:\\work", "C:\\work\\game", false],
    ["", "C:\\work", false],
    ["C:\\work", "", false],
    ["/home/dev/game/src/main.ts", "/home/dev/game/", true],
    ["/home/dev/Game/src", "/home/dev/game", false],
    // a backslash in a POSIX name is no separator
    ["/home/dev/game\\x", "/home/dev/game", false],
  ])("pathWithinRoot(%s, %s) is %s", (path, root, expected) => {
    expect(pathWithinRoot(path, root)).toBe(expected);
  });

  it.each([
    ["C:\\Work\\Game", "c:/work/game/", true],
    ["/home/dev/game", "/home/dev/game/", true],
    ["/home/dev/Game", "/home/dev/game", false],
  ])("samePath(%s, %s) is %s", (a, b, expected) => {
    expect(samePath(a, b)).toBe(expected);
  });

  // New and renamed paths take the separator of the path they come from.
  it.each([
    ["join", () => joinPath("C:\\work\\game", "notes.md"), "C:\\work\\game\\notes.md"],
    ["join", () => joinPath("C:/work/game", "notes.md"), "C:/work/game/notes.md"],
    ["join", () => joinPath("/home/dev/game", "notes.md"), "/home/dev/game/notes.md"],
    ["sibling", () => siblingPath("/home/dev/game/old.md", "new.md"), "/home/dev/game/new.md"],
    ["sibling", () => siblingPath("C:\\work\\old.md", "new.md"), "C:\\work\\new.md"],
    ["sibling", () => siblingPath("C:/work\\sub/old.md", "a b.md"), "C:/work\\sub/a b.md"],
    ["parent", () => parentPath("/home/dev/game/src/"), "/home/dev/game"],
    ["parent", () => parentPath("C:\\work\\game"), "C:\\work"],
    ["parent", () => parentPath("/home"), null],
    ["parent", () => parentPath("/home/dev/a\\b"), "/home/dev"],
    ["sibling", () => siblingPath("/home/dev/a\\b", "c"), "/home/dev/c"],
  ])("%s %#", (_kind, run, expected) => {
    expect(run()).toBe(expected);
  });
});

describe("extractCommandPaths", () => {
  it.each([
    ["type C:\\work\\game\\a.txt.", ["C:\\work\\game\\a.txt"]],
    ['cat "D:\\x y\\z" /home/dev/file.txt,', ["D:\\x", "/home/dev/file.txt"]],
    ["ls /mnt/c/Users/dev) and /mnt/cd/x", ["/mnt/c/Users/dev"]],
    ["rm /tmp/x; rm /tmp/x", ["/tmp/x"]],
    ["echo /usr /binary/x /etc/hosts]", ["/etc/hosts"]],
    ["npm test", []],
    ["copy `e:\\a` C:", ["e:\\a"]],
  ])("%s", (command, expected) => {
    expect(extractCommandPaths(command)).toEqual(expected);
  });
});

describe("classifyApprovalScope", () => {
  const root = "C:\\work\\game";
  it.each([
    [{ command: "npm test" }, root, "project"],
    [{ command: "sc query" }, root, "machine"],
    [{ command: "SC.EXE query" }, root, "machine"],
    [{ command: "npm run describe" }, root, "project"],
    [{ command: "npm_reg run" }, root, "project"],
    [{ command: "run", description: "opens Blender" }, root, "machine"],
    [{ command: "type D:\\secrets.txt" }, root, "machine"],
    [{ command: "type C:\\work\\game\\src\\a.ts" }, root, "project"],
    [{ command: "cat /etc/passwd" }, root, "machine"],
    [{ command: "cat /home/dev/game/src/a.ts" }, "/home/dev/game", "project"],
    [{ command: "cat /home/dev/Game/src/a.ts" }, "/home/dev/game", "machine"],
    [{ command: "npm test" }, null, "machine"],
    [null, root, "machine"],
  ])("%j under %s is %s", (request, activeRoot, expected) => {
    expect(classifyApprovalScope(request, activeRoot)).toBe(expected);
  });
});

describe("formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 104858, "5.1 MB"],
  ])("formatBytes(%d) is %s", (count, expected) => {
    expect(formatBytes(count)).toBe(expected);
  });

  it.each([
    ["update_available", "Update Available"],
    ["not_installed", "Not Installed"],
    ["s&box", "S&Box"],
    ["ue5-game__x", "Ue5 Game X"],
    ["already Upper", "Already Upper"],
    [null, ""],
  ])("humanizeToken(%s) is %s", (value, expected) => {
    expect(humanizeToken(value)).toBe(expected);
  });

  it("decode reads percent escapes as UTF-8 and throws on a malformed one", () => {
    expect(decode("C%3A%5Cwork%5Cg%C3%A4me")).toBe("C:\\work\\gäme");
    expect(() => decode("%E0%A4%A")).toThrow();
  });

  it.each([
    ["", "Not recorded"],
    ["   ", "Not recorded"],
    [null, "Not recorded"],
    ["  not a date ", "not a date"],
    ["1700000000", new Date(1700000000 * 1000).toLocaleString()],
    ["2024-05-01T10:00:00Z", new Date("2024-05-01T10:00:00Z").toLocaleString()],
  ])("formatTimestamp(%s)", (value, expected) => {
    expect(formatTimestamp(value)).toBe(expected);
  });
});
