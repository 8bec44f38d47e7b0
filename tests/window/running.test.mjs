// A running conversion in the real window while the user prepares the next
// one: the container and the input change mid-run, "Avvia" is pressed, and the
// run is either cancelled or let finish. The run's input is a list for
// ffmpeg's concat demuxer whose second clip is a named pipe: ffmpeg waits on it
// until the test writes the clip, so the run lasts exactly as long as the test
// needs, on a busy machine or an idle one.
//
// These tests open dialogs and drag files by window title, so they run on an
// X display of their own, apart from the other window tests that node runs
// at the same time.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import {
  chooseInputInDialog,
  descendants,
  dragOntoWindow,
  startSession,
  typeInChooser,
  waitFor as waitForShared,
  windowsNamed,
  xdotool,
} from "../../native/tests/shell/window_helpers.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const buildDir = path.resolve(process.env.ZELVO_BUILD_DIR || path.join(repo, "build"));
const program = path.join(buildDir, "zelvo-video-converter-automation");
const ffmpeg = path.join(buildDir, "resources", "ffmpeg", "ffmpeg");
const ffprobe = path.join(buildDir, "resources", "ffmpeg", "ffprobe");
const dragSource = path.join(buildDir, "test-tools", "zelvo-drag-source");
const TITLE = "Zelvo Video Converter";
const CANCELLED = "ffmpeg non più disponibile (probabile annullamento)";

let tmp;
let xvfb;
let session;
let driver;
let shortClip;
let lastState = null;

const waitFor = (what, fn, timeoutMs = 120_000) =>
  waitForShared(what, fn, timeoutMs, () => (lastState ? `; page: ${JSON.stringify(lastState)}` : ""));

async function pageState() {
  lastState = await driver.executeScript(`
    const $ = (id) => document.getElementById(id);
    return {
      chip: $("chip-state").textContent,
      input: $("input-path").value,
      output: $("output-path").value,
      start: $("btn-start").textContent,
      startClass: [...$("btn-start").classList].filter((c) => /^btn-(dark|warning|success)$/.test(c)).join(" "),
      bar: [...$("progress-bar").classList].filter((c) => /^bg-/.test(c)).join(" "),
      cancelDisabled: $("btn-cancel").disabled,
      progress: $("progress-label").textContent,
      log: $("log-shell").textContent,
    };`);
  return lastState;
}

async function click(id) {
  const element = await driver.findElement({ id });
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, element);
  await element.click();
}

async function selectContainer(value) {
  await driver.executeScript(
    `const s = document.getElementById("container"); s.value = arguments[0];
     s.dispatchEvent(new Event("input", { bubbles: true }));
     s.dispatchEvent(new Event("change", { bubbles: true }));`,
    value,
  );
}

async function chooseInput(file) {
  await chooseInputInDialog({ click, driver, waitFor, input: async () => (await pageState()).input }, file);
}

// Drags file onto the window; a drag that the window missed (the pointer let
// go before the drop target took it, on a busy machine) is made again, and so
// is one whose window search failed (a window that closed while xdotool
// looked at it).
async function dropInput(file) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    try {
      await dragOntoWindow(dragSource, TITLE, [pathToFileURL(file).href]);
    } catch (err) {
      if (attempt === 2) throw err;
      continue;
    }
    const dropped = await waitFor("the dropped input", async () => (await pageState()).input === file, 10_000).catch(() => false);
    if (dropped) return;
  }
  assert.fail(`no drop after three tries; page: ${JSON.stringify(await pageState())}`);
}

// The conversion's display while it runs.
function assertRunning(s, when) {
  assert.deepEqual(
    [s.chip, s.start, s.startClass, s.bar, s.cancelDisabled],
    ["Stato: In corso", "Converto", "btn-warning", "bg-warning", false],
    when,
  );
}

// The ffmpeg conversion processes of the program.
const conversions = (list) =>
  descendants(session.webdriver.pid).filter((p) => path.basename(p.cmdline[0] || "") === "ffmpeg" && p.cmdline.includes(list));

// A folder with a list of two 8-second clips: "testa.nut", and "coda.nut", a
// named pipe that gives ffmpeg the same clip once release() writes it.
function gatedInput(name) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(dir);
  const head = path.join(dir, "testa.nut");
  execFileSync(ffmpeg, ["-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=8:size=160x120:rate=10",
    "-c:v", "ffv1", head]);
  const tail = path.join(dir, "coda.nut");
  execFileSync("mkfifo", [tail]);
  const list = path.join(dir, "lista.ffconcat");
  // The comment makes the web view's media stack take the list for text
  // (the preview then shows snapshot frames of the first clip).
  fs.writeFileSync(list, `ffconcat version 1.0\n# ${"-".repeat(1024)}\nfile testa.nut\nduration 8\nfile coda.nut\nduration 8\n`);
  return {
    list,
    output: path.join(dir, "lista_ZelvoConverted.mkv"),
    // The write waits until ffmpeg opens the pipe.
    release: () => fs.promises.writeFile(tail, fs.readFileSync(head)),
  };
}

// Chooses the gated list as the input of an MKV run and presses Avvia; ends
// when ffmpeg has opened the output, with the run waiting on the pipe.
async function startGatedRun(gated) {
  await selectContainer("mkv");
  await dropInput(gated.list);
  await waitFor("the probe", async () => (await pageState()).log.includes("[ui] probe_media: durata=0:16 "));
  assert.equal((await pageState()).output, gated.output);
  await click("btn-clear-log");
  await click("btn-start");
  await waitFor("ffmpeg's output to open", async () => {
    const s = await pageState();
    if (s.log.includes("[ui] Errore avvio")) throw new Error(s.log);
    return s.log.includes("Output #0, matroska");
  });
  assertRunning(await pageState(), "after the start");
}

// The container and the input change mid-run, and Avvia is pressed: the
// display stays the run's, and no second start is sent. Cancel is pressed
// right after Avvia: the engine answers commands in order, so by the cancel's
// line any answer to a start would be in the log already.
async function changeMidRunAndPressAvvia(gated, changeInput) {
  await selectContainer("mov");
  let s = await pageState();
  assert.equal(s.output, gated.output.replace(/\.mkv$/, ".mov"));
  assertRunning(s, "after the container change");
  await changeInput();
  const suggestion = path.join(path.dirname(shortClip), "breve clip_ZelvoConverted.mov");
  s = await waitFor("the new suggestion", async () => {
    const now = await pageState();
    return now.output === suggestion && now.log.includes("[ui] probe_media: durata=0:04 ") && now;
  });
  assertRunning(s, "after the input change");
  await click("btn-start");
  assertRunning(await pageState(), "after Avvia");
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zelvo-running-window-"));
  for (const f of [program, ffmpeg]) assert.ok(fs.existsSync(f), `${f} is missing: build first`);
  shortClip = path.join(tmp, "breve clip.mp4");
  execFileSync(ffmpeg, ["-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", shortClip]);

  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  process.env.DISPLAY = `:${display}`;
  process.env.GSETTINGS_BACKEND ??= "memory";
  session = await startSession({ binary: program });
  driver = session.driver;
  await waitFor("the chips", async () => (await driver.executeScript(`return document.getElementById("chip-ffmpeg").textContent`)) !== "FFmpeg: -");
  const toggle = await driver.findElement({ css: '[data-bs-target="#log-collapse"]' });
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, toggle);
  await toggle.click();
  await waitFor("the log section", () =>
    driver.executeScript(`const s = document.getElementById("log-collapse"); return s.classList.contains("show") && !s.classList.contains("collapsing");`),
  );
});

after(async () => {
  await session?.quit();
  xvfb?.kill();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("a run whose container and input change, with Avvia pressed, still stops with Annulla", async (t) => {
  // A run left over by a failure would be refused the next start.
  t.after(() => session.invoke("cancel_conversion"));
  const gated = gatedInput("annullata");
  await startGatedRun(gated);
  await changeMidRunAndPressAvvia(gated, () => chooseInput(shortClip));
  await click("btn-cancel");
  const s = await waitFor("the cancelled run", async () => {
    const now = await pageState();
    return now.log.includes(CANCELLED) && now.chip === "Stato: Idle" && now;
  });
  assert.deepEqual([s.start, s.startClass, s.bar, s.cancelDisabled], ["Avvia", "btn-dark", "bg-dark", true]);
  assert.equal(s.log.includes("[ui] Errore avvio"), false, s.log);
  assert.equal(s.log.split("[ui] Avvio conversione: ").length, 2, s.log);
  assert.ok(s.log.indexOf("[ui] Annullamento richiesto.\n") < s.log.indexOf(CANCELLED), s.log);
  await waitFor("ffmpeg to end", () => conversions(gated.list).length === 0, 10_000);
});

test("a changed run that finishes names the file it wrote and shows idle beside the new input", async (t) => {
  // A run left over by a failure would be refused the next start.
  t.after(() => session.invoke("cancel_conversion"));
  const gated = gatedInput("finita");
  await startGatedRun(gated);
  await changeMidRunAndPressAvvia(gated, () => dropInput(shortClip));
  await gated.release();
  const s = await waitFor("the end of the run", async () => {
    const now = await pageState();
    return now.log.includes(`[ui] Conversione completata: ${gated.output}\n`) && now;
  });
  assert.deepEqual([s.chip, s.start, s.startClass, s.bar, s.cancelDisabled, s.progress], ["Stato: Idle", "Avvia", "btn-dark", "bg-dark", true, "100%"]);
  assert.equal(s.log.includes("[ui] Errore avvio"), false, s.log);
  assert.equal(s.log.split("[ui] Avvio conversione: ").length, 2, s.log);
  assert.ok(s.log.includes("Conversione completata\n[ui] Conversione completata: "), s.log);
  assert.equal(fs.existsSync(s.output), false);
  const seconds = Number(execFileSync(ffprobe, ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", gated.output], { encoding: "utf8" }));
  assert.ok(seconds > 15 && seconds < 17, `${seconds} s`);
});
