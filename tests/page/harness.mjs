// The browser side of the page tests: Debian's chromium through playwright-core,
// the page from the test server, and a scriptable stand-in for the shell's
// global object that records every call and lets a test answer it.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

export const WAIT_MS = 30_000;

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
];

export const FFMPEG_OK = {
  available: true,
  version: "6.1-test",
  hwaccels: ["vaapi", "vdpau"],
  encoders: ["libx264", "libx265", "libvpx-vp9", "aac"],
};

// Runs in the page before its own scripts (page.addInitScript).
function installStandIn(config) {
  const state = {
    calls: [],
    listeners: {},
    listenOrder: [],
    auto: config.auto || {},
    errors: [],
  };
  window.__zelvoTest = state;
  window.addEventListener("error", (e) => state.errors.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => state.errors.push(String(e.reason)));

  const record = (name, args) =>
    new Promise((resolve, reject) => {
      const entry = {
        name,
        args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
        at: performance.now(),
        settled: false,
        resolve: (v) => {
          entry.settled = true;
          resolve(v);
        },
        reject: (e) => {
          entry.settled = true;
          reject(e);
        },
      };
      state.calls.push(entry);
      const rule = state.auto[name];
      if (rule && "ok" in rule) entry.resolve(rule.ok);
      else if (rule && "err" in rule) entry.reject(rule.err);
    });

  state.fire = (event, payload) => {
    for (const handler of state.listeners[event] || []) handler(payload);
  };

  window.zelvo = {
    invoke: (cmd, args = {}) => record(cmd, args),
    listen: (event, handler) => {
      (state.listeners[event] ||= []).push(handler);
      state.listenOrder.push(event);
      return Promise.resolve(() => {
        state.listeners[event] = state.listeners[event].filter((h) => h !== handler);
      });
    },
    convertFileSrc: (p) => location.origin + "/asset/" + encodeURIComponent(p),
    dialog: {
      open: (options) => record("dialog.open", options),
      save: (options) => record("dialog.save", options),
    },
  };
}

export async function launch() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page with the stand-in. `auto` maps a command (or "dialog.open",
// "dialog.save") to {ok: value} or {err: text}, answered at once; every other
// call waits for the test. By default ffmpeg_info answers FFMPEG_OK and the
// load handler is awaited to its end. `init` (a function) runs in the page
// before everything else.
export async function openPage(env, { auto = {}, wait = true, viewport, init } = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 1100, height: 850 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  if (init) await page.addInitScript(init);
  await page.addInitScript(installStandIn, { auto: { ffmpeg_info: { ok: FFMPEG_OK }, ...auto } });
  await page.goto(env.server.url + "/index.html");
  const p = new PageDriver(page, context, consoleErrors);
  if (wait) await p.waitLoaded();
  return p;
}

export class PageDriver {
  constructor(page, context, consoleErrors) {
    this.page = page;
    this.context = context;
    this.consoleErrors = consoleErrors;
  }

  close() {
    return this.context.close();
  }

  waitLoaded() {
    return this.page.waitForFunction(() => window.__zelvoTest.listenOrder.includes("conversion://error"), null, {
      timeout: WAIT_MS,
    });
  }

  // Sets or clears an automatic answer for later calls.
  setAuto(name, rule) {
    return this.page.evaluate(
      ([n, r]) => {
        if (r === null) delete window.__zelvoTest.auto[n];
        else window.__zelvoTest.auto[n] = r;
      },
      [name, rule],
    );
  }

  // Every call of `name` so far: [{args, settled, at}].
  calls(name) {
    return this.page.evaluate(
      (n) =>
        window.__zelvoTest.calls
          .filter((c) => n === undefined || c.name === n)
          .map((c) => ({ name: c.name, args: c.args, settled: c.settled, at: c.at })),
      name,
    );
  }

  // Waits until `name` has been called `count` times and returns that call.
  async waitForCall(name, count = 1) {
    await this.page.waitForFunction(
      ([n, k]) => window.__zelvoTest.calls.filter((c) => c.name === n).length >= k,
      [name, count],
      { timeout: WAIT_MS },
    );
    return (await this.calls(name))[count - 1];
  }

  // Answers the oldest unanswered call of `name` (waiting for it first).
  async answer(name, value) {
    await this.page.waitForFunction((n) => window.__zelvoTest.calls.some((c) => c.name === n && !c.settled), name, {
      timeout: WAIT_MS,
    });
    await this.page.evaluate(
      ([n, v]) => window.__zelvoTest.calls.find((c) => c.name === n && !c.settled).resolve(v),
      [name, value],
    );
    await this.settle();
  }

  async reject(name, text) {
    await this.page.waitForFunction((n) => window.__zelvoTest.calls.some((c) => c.name === n && !c.settled), name, {
      timeout: WAIT_MS,
    });
    await this.page.evaluate(
      ([n, t]) => window.__zelvoTest.calls.find((c) => c.name === n && !c.settled).reject(t),
      [name, text],
    );
    await this.settle();
  }

  async fire(event, payload) {
    await this.page.evaluate(([e, p]) => window.__zelvoTest.fire(e, p), [event, payload]);
  }

  // Lets pending promise reactions and the resulting DOM updates run.
  settle() {
    return this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  value(selector) {
    return this.page.locator(selector).inputValue();
  }

  // The log's text once the lines written so far have reached the pane (the
  // page writes them with the next frames).
  async log() {
    return this.page.evaluate(async () => {
      const log = document.getElementById("log-shell");
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      let text;
      do {
        text = log.textContent;
        await frame();
      } while (log.textContent !== text);
      return text;
    });
  }

  nextFrame() {
    return this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }

  async logLines() {
    const text = await this.log();
    return text === "" ? [] : text.replace(/\n$/, "").split("\n");
  }

  // Opens the collapsed sections (through Bootstrap, as a user does).
  async openSection(id) {
    const toggle = this.page.locator(`[data-bs-target="#${id}"]`);
    if ((await toggle.getAttribute("aria-expanded")) !== "true") {
      await toggle.click();
      await this.page.locator(`#${id}.show`).waitFor({ timeout: WAIT_MS });
      await this.page.waitForFunction((i) => !document.querySelector(`#${i}`).classList.contains("collapsing"), id);
    }
  }

  // Picks an input through the open dialog; answers the probe with `probe`
  // (an object, or {err: text}).
  async chooseInput(filePath, probe) {
    await this.page.click("#btn-input");
    await this.answer("dialog.open", filePath);
    if (probe && typeof probe === "object" && "err" in probe) await this.reject("probe_media", probe.err);
    else await this.answer("probe_media", probe);
  }

  // Picks an output path through the save dialog.
  async chooseOutput(filePath) {
    await this.page.click("#btn-output");
    await this.answer("dialog.save", filePath);
  }

  pageErrors() {
    return this.page.evaluate(() => window.__zelvoTest.errors);
  }
}

// A path as the page's fields and log show it: line feeds and carriage
// returns, which a text field would drop, as "␊" and "␍".
export const shown = (p) => p.replaceAll("\n", "\u240A").replaceAll("\r", "\u240D");

// The page's line for a file whose name is not UTF-8 (name as the shell made
// it readable).
export const unusableLine = (name) =>
  "[ui] Nome del file non utilizzabile: “" + shown(name) +
  "” contiene caratteri non validi (non UTF-8). Rinomina il file (o la cartella che lo contiene) e sceglilo di nuovo.";

// Media made with the system's ffmpeg at test time, in a fresh folder.
export function makeMedia() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvo-page-"));
  const ffmpeg = process.env.ZELVO_FFMPEG || "ffmpeg";
  const run = (args) => execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "pipe" });
  const webm = path.join(dir, "clip.webm");
  run(["-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=12", "-c:v", "libvpx-vp9", "-b:v", "100k", webm]);
  const nut = path.join(dir, "clip.nut");
  run(["-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=4", "-c:v", "ffv1", nut]);
  const jpg = path.join(dir, "frame.jpg");
  run(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=1:duration=1", "-frames:v", "1", jpg]);
  return { dir, webm, nut, jpg, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
