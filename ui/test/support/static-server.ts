import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";

// Serves the built page on loopback the way the shell does: from a fixed set
// of files, with the content security policy on the document.

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".map": "application/json",
};

export interface PageOrigins {
  apiBase: string;
  supabase: string;
  fontStyles: string;
  fontFiles: string;
}

export function contentSecurityPolicy(origins: PageOrigins): string {
  const https = (url: string) => `https://${new URL(url).host}`;
  const wss = (url: string) => `wss://${new URL(url).host}`;
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'unsafe-inline' ${https(origins.fontStyles)}`,
    "img-src 'self' data: blob:",
    `font-src 'self' ${https(origins.fontStyles)} ${https(origins.fontFiles)}`,
    `connect-src 'self' ${https(origins.apiBase)} ${https(origins.supabase)} ${wss(origins.apiBase)}`,
  ].join("; ");
}

export interface StaticServer {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

async function readAsset(root: string, requestPath: string): Promise<[string, Buffer] | null> {
  let path = requestPath.endsWith("/") ? requestPath.slice(0, -1) : requestPath;
  path = decodeURIComponent(path).replace(/^\//, "") || "index.html";
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, "index.html"]) {
    const file = normalize(join(root, candidate));
    if (!file.startsWith(normalize(root))) continue;
    try {
      return [file, await readFile(file)];
    } catch {
      // try the next form
    }
  }
  return null;
}

export async function startStaticServer(root: string, origins: PageOrigins): Promise<StaticServer> {
  const requests: string[] = [];
  const csp = contentSecurityPolicy(origins);
  const server: Server = createServer((request, response) => {
    const target = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    requests.push(target);
    readAsset(root, target).then(
      (asset) => {
        if (!asset) {
          response.writeHead(404).end();
          return;
        }
        const [file, body] = asset;
        const type = CONTENT_TYPES[extname(file)] ?? "application/octet-stream";
        const headers: Record<string, string> = { "Content-Type": type };
        if (type === "text/html") headers["Content-Security-Policy"] = csp;
        response.writeHead(200, headers).end(body);
      },
      () => response.writeHead(500).end(),
    );
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
