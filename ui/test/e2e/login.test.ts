import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signedInAuth, signedInReplies, signedOutAuth } from "../support/records";
import { openPage, startHarness, type Harness, type PageBridge } from "../support/page-harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SUPABASE = { supabaseUrl: "http://127.0.0.1:47801", supabaseAnonKey: expect.stringMatching(/^eyJ[\w-]+\.[\w-]+\.[\w-]+$/) };

async function signedOut(storage?: Record<string, string>): Promise<PageBridge> {
  const bridge = await openPage(harness, { replies: signedInReplies({ auth_status: { ok: signedOutAuth } }) }, { storage });
  await bridge.page.waitForSelector(".login-screen.active");
  await bridge.waitForCall("auth_status");
  return bridge;
}

const status = (bridge: PageBridge) => bridge.page.textContent(".status-line");
const email = (bridge: PageBridge) => bridge.page.locator('input[type="email"]');
const password = (bridge: PageBridge) => bridge.page.locator('input[type="password"]');

describe("sign-in screen", () => {
  it("shows the introduction and the form", async () => {
    const bridge = await signedOut();
    const page = bridge.page;
    expect(await page.textContent(".hero-panel h1")).toBe("Your local command center for projects, previews, and Brelna\u00a0Agent.");
    expect(await page.locator(".point-index").allTextContents()).toEqual(["01", "02", "03"]);
    expect(await page.locator(".auth-mode .mode-btn.active").textContent()).toBe("Password");
    expect(await email(bridge).inputValue()).toBe("");
    expect(await email(bridge).getAttribute("autocomplete")).toBe("email");
    expect(await password(bridge).getAttribute("autocomplete")).toBe("current-password");
    expect(await status(bridge)).toBe("Sign in to get started.");
    await bridge.screenshot("login-screen");
    await bridge.page.setViewportSize({ width: 900, height: 760 });
    expect(await page.$eval(".login-grid", (grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length)).toBe(1);
    await bridge.screenshot("login-screen-narrow");
  });

  it.each([
    ["", "secret", "Enter your email and password."],
    ["dev@example.com", "", "Enter your email and password."],
  ])("password mode with %j / %j invokes nothing", async (address, secret, text) => {
    const bridge = await signedOut();
    await email(bridge).fill(address);
    await password(bridge).fill(secret);
    await bridge.page.click(".auth-actions .primary-btn");
    expect(await status(bridge)).toBe(text);
    expect(await bridge.commands("auth_sign_in_password")).toEqual([]);
  });

  it("signs in by password with Enter, remembers the address and opens the workspace", async () => {
    const bridge = await signedOut();
    await bridge.setReply("auth_sign_in_password", { hold: true });
    await email(bridge).fill("dev+1@example.com");
    await password(bridge).fill("pw 1");
    await password(bridge).press("Enter");
    await bridge.waitForCall("auth_sign_in_password");
    expect(await status(bridge)).toBe("Signing in...");
    expect(await bridge.page.isDisabled(".auth-actions .primary-btn")).toBe(true);
    expect(await bridge.page.evaluate(() => localStorage.getItem("brelna.connect.lastEmail"))).toBe("dev+1@example.com");
    await bridge.setReply("auth_status", { ok: signedInAuth });
    await bridge.release("auth_sign_in_password", { ok: { ok: true, email: "dev@example.com", message: "Signed in" } });
    await bridge.page.waitForSelector(".workspace-screen.active");
    expect(await bridge.commands("auth_sign_in_password")).toEqual([
      { name: "auth_sign_in_password", args: { ...SUPABASE, email: "dev+1@example.com", password: "pw 1" } },
    ]);
    expect(await bridge.page.textContent(".user-pill")).toBe("dev@example.com");
  });

  it.each([
    ["Supabase password login returned HTTP 400: invalid_grant", "Supabase password login returned HTTP 400: invalid_grant"],
    ["", "Could not sign you in."],
  ])("a refused password sign-in shows %j", async (failure, text) => {
    const bridge = await signedOut();
    await bridge.setReply("auth_sign_in_password", { error: failure });
    await email(bridge).fill("dev@example.com");
    await password(bridge).fill("wrong");
    await bridge.page.click(".auth-actions .primary-btn");
    await bridge.page.waitForFunction((wanted) => document.querySelector(".status-line")?.textContent === wanted, text);
    expect(await bridge.page.isEnabled(".auth-actions .primary-btn")).toBe(true);
    expect(await bridge.page.evaluate(() => localStorage.getItem("brelna.connect.lastEmail"))).toBe("dev@example.com");
  });

  it("magic link: hides the password but keeps it, sends the link and completes on the auth event", async () => {
    const bridge = await signedOut({ "brelna.connect.lastEmail": "last@example.com" });
    expect(await email(bridge).inputValue()).toBe("last@example.com");
    await password(bridge).fill("kept");
    await bridge.page.click("text=Magic Link");
    expect(await password(bridge).count()).toBe(0);
    await bridge.page.click("text=Password");
    expect(await password(bridge).inputValue()).toBe("kept");
    await bridge.page.click("text=Magic Link");
    await bridge.setReply("auth_send_magic_link", { ok: { ok: true, email: "last@example.com", callbackUrl: "", message: "" } });
    await bridge.page.click("text=Send Magic Link");
    await bridge.page.waitForFunction(
      () => document.querySelector(".status-line")?.textContent === "Magic link sent. Finish login in your browser on this device.",
    );
    expect(await bridge.commands("auth_send_magic_link")).toEqual([
      { name: "auth_send_magic_link", args: { ...SUPABASE, email: "last@example.com" } },
    ]);
    // before the link is followed, "I finished login" changes nothing
    await bridge.page.click("text=I finished login");
    await bridge.waitForCall("auth_status", 2);
    expect(await bridge.page.isVisible(".login-screen.active")).toBe(true);
    await bridge.setReply("auth_status", { ok: signedInAuth });
    await bridge.emit("brelna://auth-updated", signedInAuth);
    await bridge.page.waitForSelector(".workspace-screen.active");
  });

  it.each([
    ["", "", "Enter your email address.", false],
    ["a@b", "", "", true],
    ["a@b", "Failed to send magic link: timeout", "Failed to send magic link: timeout", true],
  ])("magic link with %j failing with %j shows %j", async (address, failure, text, sends) => {
    const bridge = await signedOut();
    await bridge.page.click("text=Magic Link");
    await email(bridge).fill(address);
    await bridge.setReply("auth_send_magic_link", { error: failure });
    await email(bridge).press("Enter");
    await bridge.page.waitForFunction((wanted) => document.querySelector(".status-line")?.textContent === wanted, text);
    expect((await bridge.commands("auth_send_magic_link")).length).toBe(sends ? 1 : 0);
  });

  it("after sign-out the field holds the address used last", async () => {
    const bridge = await signedOut();
    await bridge.setReply("auth_sign_in_password", { ok: { ok: true, email: "dev@example.com", message: "" } });
    await bridge.setReply("auth_status", { ok: signedInAuth });
    await email(bridge).fill("dev@example.com");
    await password(bridge).fill("pw");
    await bridge.page.click(".auth-actions .primary-btn");
    await bridge.page.waitForSelector(".workspace-screen.active");
    await bridge.setReply("disconnect_device_local", { ok: null });
    await bridge.setReply("auth_sign_out", { ok: signedOutAuth });
    await bridge.page.click(".topbar-actions >> text=Sign out");
    await bridge.page.waitForSelector(".login-screen.active");
    expect(await email(bridge).inputValue()).toBe("dev@example.com");
    expect(await password(bridge).inputValue()).toBe("");
  });
});
