import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";

// The ThreeJS starter as the native side writes it, opened in chromium: its
// three.js import is answered from the pinned npm package, WebGL runs on
// SwiftShader.

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");
const invokeProgram =
  process.env.DIDAZUR_INVOKE || join(repo, "build/tests/support/didazur_invoke/didazur-invoke");
const threeModule = join(repo, "ui/node_modules/three/build/three.module.js");
const THREE_URL = "https://unpkg.com/three@0.166.1/build/three.module.js";

let home: string;
let server: Server;
let browser: Browser;

// One create_local_game_project through didazur-invoke, with its own keyring.
function createStarter(): Promise<string> {
  const child = spawn(
    join(repo, "tests/support/with-keyring"),
    ["env", "-u", "APPDATA", "-u", "USERPROFILE", `HOME=${home}`, invokeProgram, "--auth-callback-port", "0"],
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  const args = { apiBaseUrl: "http://127.0.0.1:1", projectName: "Cube <Test>", engine: "threejs" };
  child.stdin.end(JSON.stringify({ command: "create_local_game_project", args }) + "\n");
  return new Promise((done, failed) => {
    child.on("error", failed);
    child.on("close", () => {
      const reply = output
        .split("\n")
        .filter((line) => line.startsWith("{"))
        .map((line) => JSON.parse(line))
        .find((line) => "ok" in line || "error" in line);
      if (!reply?.ok) return failed(new Error(`no project: ${output}`));
      done(reply.ok.localProjects[0].localPath);
    });
  });
}

function serveFolder(root: string): Promise<string> {
  const types: Record<string, string> = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };
  server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    try {
      if (!file.startsWith(root)) throw new Error("outside");
      response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`)),
  );
}

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), "didazur-starter-"));
  browser = await chromium.launch({
    executablePath: process.env.DIDAZUR_CHROMIUM || "/usr/bin/chromium",
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
  });
});

afterAll(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  rmSync(home, { recursive: true, force: true });
});

it("renders the spinning cube and the HUD", async () => {
  const folder = await createStarter();
  const url = await serveFolder(folder);
  const page = await browser.newPage({ viewport: { width: 320, height: 240 } });
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.route(THREE_URL, (route) =>
    route.fulfill({ contentType: "text/javascript", body: readFileSync(threeModule, "utf8") }),
  );
  await page.goto(url);

  expect(await page.title()).toBe("Cube <Test>");
  expect(await page.locator("#hud").innerText()).toBe("Brelna Didazur starter");
  await page.waitForSelector("canvas");
  // A few frames, so the cube has been drawn.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const shot = (await page.screenshot()).toString("base64");

  const probe = await browser.newPage();
  const [centre, corner] = await probe.evaluate(async (png) => {
    const image = new Image();
    image.src = `data:image/png;base64,${png}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d")!;
    context.drawImage(image, 0, 0);
    const at = (x: number, y: number) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
    return [at(image.width / 2, image.height / 2), at(image.width - 4, image.height - 4)];
  }, shot);
  expect(errors).toEqual([]);
  // The scene's background 0x08131d round the cube, the cube's colour in the middle.
  const background = [0x08, 0x13, 0x1d];
  corner.forEach((value, i) => expect(Math.abs(value - background[i])).toBeLessThanOrEqual(2));
  expect(centre.some((value, i) => Math.abs(value - background[i]) > 40)).toBe(true);
});
