// Pure helpers of the page; every text input may be null, which counts as "".

type Text = string | null | undefined;

// A drive or a share names a Windows path, whose names ignore case.
function isWindowsPath(text: string): boolean {
  return /^[A-Za-z]:/.test(text) || /^\\\\[^\\/]/.test(text);
}

// The native side hands POSIX paths on Linux, where "/" is the only
// separator and a backslash is a plain name character. A path is taken for
// a Windows one when it names a drive or a share, or holds a backslash
// without starting at "/".
function isPosixPath(text: string): boolean {
  if (isWindowsPath(text)) return false;
  return text.startsWith("/") || !text.includes("\\");
}

function separatorOf(text: string): "/" | "\\" {
  return isPosixPath(text) ? "/" : "\\";
}

// The names of a path, split on its separators.
function pathParts(text: string): string[] {
  return isPosixPath(text) ? text.split("/") : text.replace(/\//g, "\\").split("\\");
}

export function shortenPath(path: Text, maxLength = 45): string {
  const text = path ?? "";
  if (!text) return "";
  if (text.length <= maxLength) return text;
  const sep = separatorOf(text);
  const parts = pathParts(text);
  // A leading "/" belongs to the first part.
  if (sep === "/" && parts[0] === "") parts.splice(0, 2, `/${parts[1]}`);
  if (parts.length <= 3) return text;
  return `${parts[0]}${sep}...${sep}${parts.slice(-2).join(sep)}`;
}

export function folderName(path: Text): string {
  const text = path ?? "";
  if (!text) return "";
  const parts = pathParts(text).filter((part) => part !== "");
  return parts.length ? parts[parts.length - 1] : text;
}

// POSIX paths are compared as they are written, without trailing
// separators; others with one separator, and those of a drive or a share
// without case.
export function normalizePath(path: Text): string {
  const text = path ?? "";
  if (isPosixPath(text)) return text.replace(/\/+$/, "");
  const unified = text.replace(/\//g, "\\").replace(/\\+$/, "");
  return isWindowsPath(text) ? unified.toLowerCase() : unified;
}

export function samePath(a: Text, b: Text): boolean {
  return normalizePath(a) === normalizePath(b);
}

// New paths take the separator of the path they are built from: the native
// side hands forward slashes, and a backslash is a plain name character on Linux.
export function pathSeparator(path: Text): "/" | "\\" {
  return (path ?? "").includes("/") ? "/" : "\\";
}

export function joinPath(parent: Text, name: string): string {
  return `${parent ?? ""}${pathSeparator(parent)}${name}`;
}

// Where the last name of the path begins after its separator, or -1.
function lastSeparator(text: string): number {
  return isPosixPath(text) ? text.lastIndexOf("/") : Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
}

// The path with its last segment replaced, keeping the separator before it.
export function siblingPath(path: Text, name: string): string {
  const text = path ?? "";
  const cut = lastSeparator(text);
  return cut < 0 ? name : text.slice(0, cut + 1) + name;
}

// The folder above, or null when the path has no separator left to drop.
export function parentPath(path: Text): string | null {
  const raw = path ?? "";
  const text = isPosixPath(raw) ? raw.replace(/\/+$/, "") : raw.replace(/[\\/]+$/, "");
  const cut = lastSeparator(text);
  return cut <= 0 ? null : text.slice(0, cut);
}

export function pathWithinRoot(path: Text, root: Text): boolean {
  const p = normalizePath(path);
  const r = normalizePath(root);
  if (!p || !r) return false;
  return p === r || p.startsWith(r + separatorOf(root ?? ""));
}

const PATH_STOP = "[^\\s\"'`]";
const DRIVE_PATH = new RegExp(`[A-Za-z]:\\\\${PATH_STOP}+`, "g");
const UNIX_PATH = new RegExp(`/(?:mnt/[a-z]/|etc/|usr/|var/|home/|tmp/|opt/|root/)${PATH_STOP}*`, "g");

export function extractCommandPaths(command: Text): string[] {
  const text = command ?? "";
  const found = [...(text.match(DRIVE_PATH) ?? []), ...(text.match(UNIX_PATH) ?? [])];
  const paths: string[] = [];
  for (const raw of found) {
    const path = raw.replace(/[.,;:)\]]+$/, "");
    if (path && !paths.includes(path)) paths.push(path);
  }
  return paths;
}

const MACHINE_WORDS = new RegExp(
  "(?:^|[^A-Za-z0-9_])(?:" +
    [
      "powershell(?:\\.exe)?",
      "pwsh",
      "wsl(?:\\.exe)?",
      "reg(?:\\.exe)?",
      "sc(?:\\.exe)?",
      "schtasks",
      "shutdown",
      "restart-computer",
      "stop-computer",
      "taskkill",
      "diskpart",
      "bcdedit",
      "netsh",
      "winget",
      "choco",
      "msiexec",
      "slack",
      "discord",
      "blender",
      "photoshop",
      "comfyui",
      "ue4",
      "ue5",
      "unrealeditor",
    ].join("|") +
    ")(?![A-Za-z0-9_])",
  "i",
);

export interface ApprovalLike {
  command?: string | null;
  description?: string | null;
}

export function classifyApprovalScope(request: ApprovalLike | null | undefined, root: Text): "project" | "machine" {
  if (!request || !root) return "machine";
  const text = `${request.command ?? ""}\n${request.description ?? ""}`;
  if (MACHINE_WORDS.test(text)) return "machine";
  if (extractCommandPaths(text).some((path) => !pathWithinRoot(path, root))) return "machine";
  return "project";
}

export function formatBytes(count: number): string {
  if (count < 1024) return `${count} B`;
  if (count < 1048576) return `${(count / 1024).toFixed(1)} KB`;
  return `${(count / 1048576).toFixed(1)} MB`;
}

export function decode(text: Text): string {
  return decodeURIComponent(text ?? "");
}

export function formatTimestamp(value: Text): string {
  const text = (value ?? "").trim();
  if (!text) return "Not recorded";
  const date = /^\d+$/.test(text) ? new Date(Number(text) * 1000) : new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

export function humanizeToken(value: Text): string {
  return (value ?? "").replace(/[_-]+/g, " ").replace(/(^|[^A-Za-z0-9])([a-z])/g, (_, before, letter) => before + letter.toUpperCase());
}
