// The page in the real window: the automation build of the program under a
// real X server, driven by WebKitWebDriver, with the real engine and the
// bundled ffmpeg. The GTK file chooser is typed into with xdotool (Ctrl+L,
// the path, Return). Screenshots of each state go to <build>/screenshots/.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" node --test tests/window/
//
// ZELVO_BUILD_DIR selects the build tree (default: build/ of the checkout).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import {
  chooseInputInDialog,
  dragOntoWindow,
  endSession,
  freePort,
  sleep,
  typeInChooser,
  waitFor as waitForShared,
  windowsNamed,
  xdotool,
} from "../../native/tests/shell/window_helpers.mjs";

const require = createRequire(import.meta.url);
const { WebDriver, Capabilities, By } = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http");

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const buildDir = path.resolve(process.env.ZELVO_BUILD_DIR || path.join(repo, "build"));
const program = path.join(buildDir, "zelvo-video-converter-automation");
const ffmpeg = path.join(buildDir, "resources", "ffmpeg", "ffmpeg");
const ffprobe = path.join(buildDir, "resources", "ffmpeg", "ffprobe");
const dragSource = path.join(buildDir, "test-tools", "zelvo-drag-source");
const TITLE = "Zelvo Video Converter";
const screenshotDir = path.join(buildDir, "screenshots");
const LONG_WAIT = 180_000;

let tmp;
let driver;
let webdriverProcess;
let media;
let lastState = null;

const waitFor = (what, fn, timeoutMs = 60_000) =>
  waitForShared(what, fn, timeoutMs, () => (lastState ? `; page: ${JSON.stringify(lastState)}` : ""));

function makeMedia(args, name) {
  const file = path.join(tmp, name);
  execFileSync(ffmpeg, ["-y", "-hide_banner", "-loglevel", "error", ...args, file]);
  return file;
}

// A list of one clip for ffmpeg's concat demuxer: plain text, which
// GStreamer's decoding bin refuses ("This appears to be a text file")
// whatever plugins are installed, while ffmpeg and ffprobe read the clip
// through it. The duration line makes the list seekable and gives its length;
// a comment of 1 KiB makes sure GStreamer takes it for text (a few dozen bytes
// get no type at all, and the web view then waits for ever).
function concatList(name, clip, seconds) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, `ffconcat version 1.0\n# ${"-".repeat(1024)}\nfile ${path.basename(clip)}\nduration ${seconds}\n`);
  return file;
}

// What the page shows, read from the document.
async function pageState() {
  lastState = await driver.executeScript(`
    const $ = (id) => document.getElementById(id);
    return {
      chips: [$("chip-ffmpeg").textContent, $("chip-hw").textContent, $("chip-state").textContent],
      input: $("input-path").value,
      output: $("output-path").value,
      labels: [$("trim-start-label").textContent, $("trim-end-label").textContent],
      start: $("btn-start").textContent,
      cancelDisabled: $("btn-cancel").disabled,
      progress: $("progress-label").textContent,
      bar: $("progress-bar").style.width,
      time: $("progress-time").textContent,
      estimate: $("est-size").textContent,
      log: $("log-shell").textContent,
      preview: [$("trim-preview").style.display, $("trim-preview-img").style.display, $("trim-preview-img").naturalWidth],
    };`);
  return lastState;
}

async function screenshot(name, scrollTo) {
  if (scrollTo) {
    await driver.executeScript(
      `document.querySelector(arguments[0]).scrollIntoView({ block: "center", behavior: "instant" });`,
      scrollTo,
    );
    await sleep(200);
  }
  fs.writeFileSync(path.join(screenshotDir, name), await driver.takeScreenshot(), "base64");
}

async function click(id) {
  const element = await driver.findElement(By.id(id));
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, element);
  await element.click();
}

async function select(id, value) {
  await driver.executeScript(
    `const s = document.getElementById(arguments[0]); s.value = arguments[1];
     s.dispatchEvent(new Event("input", { bubbles: true }));
     s.dispatchEvent(new Event("change", { bubbles: true }));`,
    id,
    value,
  );
}

async function openSection(id) {
  const toggle = await driver.findElement(By.css(`[data-bs-target="#${id}"]`));
  if ((await toggle.getAttribute("aria-expanded")) !== "true") {
    await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, toggle);
    await toggle.click();
    await waitFor(`section ${id}`, () =>
      driver.executeScript(`const s = document.getElementById(arguments[0]);
        return s.classList.contains("show") && !s.classList.contains("collapsing");`, id),
    );
  }
}

// Picks a file in the GTK open dialog the way a keyboard user does.
async function chooseInDialog(title, file) {
  await typeInChooser(title, file);
  await waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0);
}

// Answers GTK's question whether to replace an existing file, a window of
// its own above the save dialog, with its default button: the one that
// replaces.
async function replaceInConfirmation(title) {
  const chooser = windowsNamed(title)[0];
  assert.ok(chooser, `the "${title}" dialog is gone`);
  const above = `window id # 0x${Number(chooser).toString(16)}`;
  const question = await waitFor("the question whether to replace the file", () =>
    xdotool("search", "--onlyvisible", "--class", ".")
      .split("\n")
      .find((id) => execFileSync("xprop", ["-id", id, "WM_TRANSIENT_FOR"], { encoding: "utf8" }).includes(above)),
  );
  xdotool("windowfocus", "--sync", question);
  xdotool("key", "--clearmodifiers", "Return");
  await waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0);
}

async function chooseInput(file) {
  await chooseInputInDialog({ click, driver, waitFor, input: async () => (await pageState()).input }, file);
}

before(async () => {
  process.env.GSETTINGS_BACKEND ??= "memory";
  assert.ok(process.env.DISPLAY, "run under xvfb-run (DISPLAY is not set)");
  for (const f of [program, ffmpeg]) assert.ok(fs.existsSync(f), `${f} is missing: build first`);
  fs.mkdirSync(screenshotDir, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zelvo-page-window-"));
  media = {
    short: makeMedia(
      ["-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart"],
      "breve clip.mp4",
    ),
    // Long and cheap to make; converting it to HEVC at 60 fps takes minutes.
    long: makeMedia(
      ["-f", "lavfi", "-i", "testsrc=duration=1200:size=160x120:rate=10", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"],
      "lungo.mp4",
    ),
    list: concatList(
      "elenco.ffconcat",
      makeMedia(["-f", "lavfi", "-i", "testsrc=duration=8:size=320x240:rate=10", "-c:v", "ffv1", "-g", "1"], "spezzone.mkv"),
      8,
    ),
    nut: makeMedia(["-f", "lavfi", "-i", "testsrc=duration=8:size=320x240:rate=10", "-c:v", "ffv1"], "fotogrammi.nut"),
  };

  const port = await freePort();
  webdriverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
  const url = `http://127.0.0.1:${port}`;
  await waitFor("WebKitWebDriver", async () => (await fetch(`${url}/status`)).ok);
  const caps = new Capabilities({ "webkitgtk:browserOptions": { binary: program, args: [] } });
  driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
  await driver.manage().setTimeouts({ script: 60_000 });
  await waitFor("the page", async () => (await driver.executeScript("return document.readyState")) === "complete");
});

after(async () => {
  await endSession(driver, webdriverProcess);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("the page loads with the chips filled from ffmpeg_info", async () => {
  const state = await waitFor("the chips", async () => {
    const s = await pageState();
    return s.chips[0] !== "FFmpeg: -" && s;
  });
  assert.match(state.chips[0], /^FFmpeg: (?!errore$|non trovato$).+/);
  assert.match(state.chips[1], /^HW: .+/);
  assert.equal(state.chips[2], "Stato: Idle");
  assert.equal(state.log, "");
  await screenshot("page-loaded.png");
  const info = await driver.findElement(By.css(".nav-info-btn"));
  await info.click();
  await waitFor("the info dialog", () => driver.executeScript(`return document.getElementById("info-modal").classList.contains("show")`));
  await sleep(400);
  await screenshot("page-info.png");
  await driver.findElement(By.css("#info-modal .modal-footer .btn")).click();
  await waitFor("the info dialog to close", () =>
    driver.executeScript(`return getComputedStyle(document.getElementById("info-modal")).display === "none" &&
      !document.querySelector(".modal-backdrop") && !document.body.classList.contains("modal-open")`),
  );
});

test("an input chosen in the open dialog is probed and its duration shown", async () => {
  await openSection("trim-collapse");
  await openSection("log-collapse");
  await chooseInput(media.short);
  // The log line reaches the pane a frame after the labels.
  const state = await waitFor("the probe", async () => {
    const s = await pageState();
    return s.labels[1] === "0:06" && s.log.includes("[ui] probe_media: ") && s;
  });
  assert.deepEqual(state.labels, ["0:00", "0:06"]);
  assert.equal(state.output, path.join(tmp, "breve clip_ZelvoConverted.mp4"));
  assert.match(state.log, /\[ui\] probe_media: durata=0:06 size=\S+ \S+ bitrate=\d+ kb\/s\n/);
  assert.notEqual(state.estimate, "N/D");
  // The web view plays the MP4 itself: no snapshot frames.
  await waitFor("the preview's metadata", () => driver.executeScript(`return document.getElementById("trim-preview").readyState >= 1`));
  assert.deepEqual((await pageState()).preview.slice(0, 2), ["block", "none"]);
  await screenshot("page-input.png", "#trim-preview-shell");
});

test("Avvia converts to the suggested output; the bar reaches 100 % and the button reads Convertito", async () => {
  const output = path.join(tmp, "breve clip_ZelvoConverted.mp4");
  await click("btn-start");
  const state = await waitFor(
    "the end of the conversion",
    async () => {
      const s = await pageState();
      return (s.chips[2] !== "Stato: In corso" && s.log.includes("Conversione completata")) || s.log.includes("[ui] Errore avvio") ? s : null;
    },
    LONG_WAIT,
  );
  assert.ok(state.log.includes(`[ui] Avvio conversione: ${media.short}\n`), state.log);
  assert.equal(state.start, "Convertito");
  assert.equal(state.chips[2], "Stato: Convertito");
  assert.equal(state.progress, "100%");
  assert.equal(state.bar, "100%");
  assert.ok(fs.statSync(output).size > 0);
  await screenshot("page-converted.png", "#progress-bar");
});

// Presses Avvia on a cleared log and waits until the start is refused with
// that reason and the page is back to idle.
async function startAndExpectRefusal(reason) {
  await openSection("log-collapse");
  await click("btn-clear-log");
  await click("btn-start");
  const state = await waitFor("the refusal", async () => {
    const s = await pageState();
    return s.log.includes("[ui] Errore avvio: ") && s.chips[2] === "Stato: Idle" && s;
  });
  assert.ok(state.log.includes(`[ui] Errore avvio: ${reason}\n`), state.log);
  assert.equal(state.start, "Avvia");
  assert.equal(state.cancelDisabled, true);
  assert.equal(state.progress, "0%");
}

// Drags a trim handle to a point of the track, given in pixels from the
// track's centre by a function of its width.
async function dragHandle(id, fromCentre) {
  const handle = await driver.findElement(By.id(id));
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, handle);
  const track = await driver.findElement(By.css(".trim-track"));
  const rect = await track.getRect();
  await driver
    .actions()
    .move({ origin: handle })
    .press()
    .move({ origin: track, x: Math.round(fromCentre(rect.width)), y: 0 })
    .release()
    .perform();
}

// Drags a trim handle past the right end of the track.
const dragToTheEnd = (id) => dragHandle(id, (width) => width / 2 + 20);

const setTrim = (on) =>
  driver.executeScript(`const c = document.getElementById("trim-enable"); if (c.checked !== arguments[0]) c.click();`, on);

// Both handles at the end select nothing of the clip.
test("a trim with both handles at the end is refused after Errore avvio and the page returns to idle", async (t) => {
  await chooseInput(media.short);
  await waitFor("the probe", async () => (await pageState()).labels[1] === "0:06");
  await openSection("trim-collapse");
  await setTrim(true);
  t.after(() => setTrim(false));
  await dragToTheEnd("trim-handle-start");
  await waitFor("the start at the end", async () => (await pageState()).labels[0] === "0:06");
  await startAndExpectRefusal("L'inizio del taglio è alla fine del video o oltre");
  await screenshot("page-trim-at-end.png", "#trim-preview-shell");
  await click("btn-clear-log");
});

// The save dialog asks whether to replace the file, and the user may not see
// that the name is the input's own under another path.
test("an output that is the input through a link is refused after Errore avvio and the page returns to idle", async () => {
  await chooseInput(media.short);
  const alias = path.join(tmp, "stesso clip.mp4");
  fs.symlinkSync(path.basename(media.short), alias);
  const before = fs.readFileSync(media.short);
  await click("btn-output");
  await typeInChooser("Salva output", alias);
  await replaceInConfirmation("Salva output");
  await waitFor("the chosen output", async () => (await pageState()).output === alias);
  await startAndExpectRefusal("Il file di output coincide con il file di input");
  assert.ok(fs.readFileSync(media.short).equals(before));
  assert.equal(fs.readlinkSync(alias), path.basename(media.short));
  await screenshot("page-same-file.png", "#log-shell");
  // The next tests look for a refusal in the log.
  await click("btn-clear-log");
});

test("a second, longer run is cancelled with Annulla and the page returns to idle", async () => {
  await chooseInput(media.long);
  await waitFor("the probe", async () => (await pageState()).log.includes("[ui] probe_media: durata=20:00 "));
  await openSection("advanced-collapse");
  await select("vcodec", "hevc");
  await select("hw", "none");
  await select("fps", "60");
  await click("btn-start");
  await waitFor(
    "progress of the long run",
    async () => {
      const s = await pageState();
      if (s.log.includes("[ui] Errore avvio")) throw new Error(s.log);
      return s.time !== "0:00" && s;
    },
    LONG_WAIT,
  );
  assert.equal((await pageState()).chips[2], "Stato: In corso");
  await click("btn-cancel");
  const state = await waitFor("the cancelled run", async () => {
    const s = await pageState();
    return s.log.includes("ffmpeg non più disponibile (probabile annullamento)") && s.chips[2] === "Stato: Idle" && s;
  });
  assert.ok(state.log.includes("[ui] Annullamento richiesto.\n"), state.log);
  assert.equal(state.start, "Avvia");
  assert.equal(state.cancelDisabled, true);
  assert.notEqual(state.progress, "100%");
  await screenshot("page-cancelled.png", "#log-shell");
});

// Two ways the web view fails the preview: a file it refuses to load (the
// video element reports an error), and a NUT file it loads without a duration
// it could seek in.
for (const [kind, name, refused] of [
  ["list", "a list of clips for ffmpeg's concat demuxer", true],
  ["nut", "a NUT file it cannot seek in", false],
]) {
  test(`an input the web view cannot play (${name}) switches the preview to snapshot frames`, async () => {
    const file = media[kind];
    const before = await driver.executeScript(`return document.getElementById("trim-preview-img").src`);
    await chooseInput(file);
    const state = await waitFor("a snapshot frame", async () => {
      const s = await pageState();
      const src = await driver.executeScript(`return document.getElementById("trim-preview-img").src`);
      return s.preview[1] === "block" && s.preview[2] > 0 && src !== before && s;
    });
    assert.deepEqual(state.preview, ["none", "block", 320]);
    assert.equal(await driver.executeScript(`return document.getElementById("trim-preview").error !== null`), refused);
    assert.match(state.log, /\[ui\] probe_media: durata=0:0[78] /);
    await screenshot(`page-snapshot-${kind}.png`, "#trim-preview-shell");

    // A drag in snapshot mode asks for the frame under the handle.
    await setTrim(true);
    const first = await driver.executeScript(`return document.getElementById("trim-preview-img").src`);
    await dragHandle("trim-handle-end", (width) => -width / 4);
    await waitFor("a new snapshot frame", async () =>
      driver.executeScript(
        `const i = document.getElementById("trim-preview-img"); return i.src !== arguments[0] && i.complete && i.naturalWidth > 0;`,
        first,
      ),
    );
    const [end, max] = await driver.executeScript(
      `return [Number(document.getElementById("trim-end").value), Number(document.getElementById("trim-end").max)]`,
    );
    assert.ok(Math.abs(end - max / 4) <= 0.3, `${end} of ${max}`);
    await screenshot(`page-snapshot-${kind}-dragged.png`, "#trim-preview-shell");

    // Back at the very end, past the last frame's time: the frame shown is
    // the video's last one.
    const quarter = await driver.executeScript(`return document.getElementById("trim-preview-img").src`);
    await dragToTheEnd("trim-handle-end");
    await waitFor("the frame at the end", async () =>
      driver.executeScript(
        `const i = document.getElementById("trim-preview-img"); return i.src !== arguments[0] && i.complete && i.naturalWidth > 0;`,
        quarter,
      ),
    );
    const atEnd = await driver.executeScript(
      `return [Number(document.getElementById("trim-end").value), Number(document.getElementById("trim-end").max)]`,
    );
    assert.ok(atEnd[1] - atEnd[0] < 0.1, `${atEnd[0]} of ${atEnd[1]}`);
    assert.equal((await pageState()).log.includes("trim_snapshot fallito"), false, lastState.log);
    await screenshot(`page-snapshot-${kind}-end.png`, "#trim-preview-shell");
  });
}

// A 2-second clip of the given size at file (any name: the format is given).
function clipAt(file, size) {
  execFileSync(ffmpeg, ["-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", `testsrc=duration=2:size=${size}:rate=10`,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4", file]);
  return file;
}

function frameSize(file) {
  return execFileSync(ffprobe, ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", file],
    { encoding: "utf8" }).trim();
}

const key = async (name, wait = 300) => {
  xdotool("key", "--clearmodifiers", name);
  await sleep(wait);
};

// Opens a dialog with the page's button and enters folder as a keyboard user
// does: typed into the location field (Ctrl+L) and entered, which gives the
// folder's list the focus.
async function openAtFolder(button, title, folder) {
  await click(button);
  // Keys that miss the dialog must not press the button again.
  await driver.executeScript("document.activeElement.blur()");
  const id = await waitFor(`the "${title}" dialog`, () => windowsNamed(title)[0]);
  await sleep(500);
  xdotool("windowfocus", "--sync", id);
  await key("ctrl+l");
  await key("ctrl+a");
  xdotool("type", "--clearmodifiers", "--delay", "20", `${folder}/`);
  await sleep(500);
  await key("Return", 1500);
}

// A folder for the dialogs' lists, with two files "altro.mp4" and "bis.mp4"
// in it besides, which sort before the tests' own names: the location field
// completes what is typed with the part that all names it shows share, and
// would then name a file instead of the folder.
function listFolder(name) {
  const folder = path.join(tmp, name);
  fs.mkdirSync(folder);
  for (const other of ["altro.mp4", "bis.mp4"]) fs.writeFileSync(path.join(folder, other), other);
  return folder;
}

// Opens the open dialog with "Sfoglia" and picks the last file of folder's
// list as a keyboard user does: the folder typed into the location field
// (Ctrl+L) and entered, which gives the list the focus; with allFiles the
// filter "Tutti i file" chosen (Tab to it, its menu, the next entry, back to
// the list); End and Return. Names the list alone can give: GTK's location
// field drops a blank at the end of what is typed, and takes no line feed.
// A dialog still open after a while (a list not loaded yet when the keys
// came) is closed and the whole is tried again; until is the state that ends
// the tries.
async function pickLastInList(folder, { allFiles = false, until }) {
  const title = "Seleziona un video";
  for (let attempt = 0; attempt < 3; ++attempt) {
    await openAtFolder("btn-input", title, folder);
    if (allFiles) {
      await key("Tab");
      await key("Return", 600);
      await key("Down");
      await key("Return", 1000);
      await key("shift+Tab");
    }
    await key("End");
    await key("Return", 0);
    const closed = await waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0, 5000).catch(() => false);
    if (!closed) {
      for (const w of windowsNamed(title)) {
        try {
          xdotool("windowfocus", "--sync", w);
          xdotool("key", "--clearmodifiers", "Escape");
        } catch {
          // closed meanwhile
        }
      }
      await waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0);
    }
    // The page shows a pick (and logs it) a moment after the dialog closes.
    if (await waitFor("the pick", until, 10_000).catch(() => false)) return;
  }
  assert.fail(`no pick in ${folder} after three tries; page: ${JSON.stringify(await pageState())}`);
}

async function chooseOutput(file) {
  await click("btn-output");
  await chooseInDialog("Salva output", file);
  await waitFor(`the output ${file}`, async () => (await pageState()).output === file);
}

// Avvia with the fastest settings, to the end of the run: the done text in
// the log (which the page writes a frame after the status changes), or the
// page back to idle after a refusal or an error.
async function convert() {
  await openSection("advanced-collapse");
  await select("vcodec", "h264");
  await select("fps", "");
  await setTrim(false);
  await openSection("log-collapse");
  await click("btn-clear-log");
  await click("btn-start");
  return waitFor(
    "the end of the conversion",
    async () => {
      const s = await pageState();
      const ended = s.log.includes("Conversione completata") || (s.chips[2] === "Stato: Idle" && s.log.includes("[ui] Avvio conversione: "));
      return s.chips[2] !== "Stato: In corso" && ended ? s : null;
    },
    LONG_WAIT,
  );
}

// Two files whose names differ by a blank at the end or by a line feed: the
// one chosen is the one converted, and its namesake is left as it was.
test("a name ending in a blank, picked from the open dialog's list, is converted, not its namesake without it", async () => {
  const folder = listFolder("vacanze");
  // A name sorts before itself with a blank added: the chosen file is the last.
  const chosen = clipAt(path.join(folder, "vacanze.mp4 "), "320x240");
  const namesake = clipAt(path.join(folder, "vacanze.mp4"), "160x120");
  const before = fs.readFileSync(namesake);
  // The list shows a name ending in "mp4 " only under "Tutti i file".
  await pickLastInList(folder, { allFiles: true, until: async () => (await pageState()).input === chosen });
  const output = path.join(folder, "convertito.mp4");
  await chooseOutput(output);
  const state = await convert();
  assert.ok(state.log.includes(`[ui] Avvio conversione: ${chosen}\n`), state.log);
  assert.ok(state.log.includes("Conversione completata"), state.log);
  assert.equal(frameSize(output), "320,240");
  assert.ok(fs.readFileSync(namesake).equals(before));
  await screenshot("page-name-with-blank.png", "#input-path");
});

test("a dropped name holding a line feed is shown with ␊, and is the file converted, not its namesake without it", async () => {
  const folder = path.join(tmp, "righe");
  fs.mkdirSync(folder);
  const chosen = clipAt(path.join(folder, "riga\nnuova.mp4"), "320x240");
  const namesake = clipAt(path.join(folder, "riganuova.mp4"), "160x120");
  const before = fs.readFileSync(namesake);
  await dragOntoWindow(dragSource, TITLE, [pathToFileURL(chosen).href]);
  await waitFor("the dropped input", async () => (await pageState()).input === path.join(folder, "riga\u240Anuova.mp4"));
  const output = path.join(folder, "convertito.mp4");
  await chooseOutput(output);
  const state = await convert();
  assert.ok(state.log.includes(`[ui] Avvio conversione: ${path.join(folder, "riga\u240Anuova.mp4")}\n`), state.log);
  assert.ok(state.log.includes("Conversione completata"), state.log);
  assert.equal(frameSize(output), "320,240");
  assert.ok(fs.readFileSync(namesake).equals(before));
  await screenshot("page-name-with-line-feed.png", "#input-path");
});

const unusableLine = (name) =>
  `[ui] Nome del file non utilizzabile: “${name}” contiene caratteri non validi (non UTF-8). ` +
  "Rinomina il file (o la cartella che lo contiene) e sceglilo di nuovo.\n";

// Latin-1 names, as older disks and USB sticks have them: a file listed under
// "Tutti i file" in the open dialog, a folder entered in the save dialog.
test("a name that is not UTF-8, in the open or the save dialog, is logged and the earlier choice stays", async () => {
  const latin1 = (dir, name, byte, rest) => Buffer.concat([Buffer.from(path.join(dir, name)), Buffer.from([byte]), Buffer.from(rest)]);
  // The list is sorted by name: the Latin-1 entry is the last of each folder.
  const stick = listFolder("chiavetta");
  fs.copyFileSync(media.short, latin1(stick, "caf", 0xe9, ".mp4"));
  const disk = listFolder("disco");
  fs.mkdirSync(latin1(disk, "vacanz", 0xe0, ""));
  const earlier = await pageState();
  assert.notEqual(earlier.input, "");
  await openSection("log-collapse");
  await click("btn-clear-log");

  const opened = unusableLine(path.join(stick, "caf\uFFFD.mp4"));
  await pickLastInList(stick, { allFiles: true, until: async () => (await pageState()).log.includes(opened) });

  // In the save dialog: the folder typed into the name field and entered,
  // back past the buttons and the filter to the list, its last entry (the
  // Latin-1 folder) entered, and a name typed.
  await openAtFolder("btn-output", "Salva output", disk);
  for (let i = 0; i < 4; ++i) await key("shift+Tab");
  await key("End");
  await key("Return", 1500);
  await key("ctrl+l");
  await key("ctrl+a");
  xdotool("type", "--clearmodifiers", "--delay", "20", "uscita.mp4");
  await key("Return", 0);
  await waitFor('the "Salva output" dialog to close', () => windowsNamed("Salva output").length === 0);
  const saved = unusableLine(path.join(disk, "vacanz\uFFFD", "uscita.mp4"));
  const state = await waitFor("the save dialog's line", async () => {
    const s = await pageState();
    return s.log.includes(saved) && s;
  });
  assert.equal(state.log, opened + saved);
  assert.deepEqual([state.input, state.output, state.chips[2], state.progress, state.estimate],
    [earlier.input, earlier.output, earlier.chips[2], earlier.progress, earlier.estimate]);
  await screenshot("page-name-not-utf8.png", "#log-shell");
});

// Lines emitted from worker threads, as a conversion's are, in the real web view.
async function emitLines(prefix, count) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [prefix, count] = arguments;
     const post = (i) => window.__zelvoTest({
       kind: "test-emit", event: "conversion://log", payload: JSON.stringify(prefix + " " + i + " <b>&amp;</b>") });
     (async () => {
       for (let i = 0; i < count; i += 100) {
         const batch = [];
         for (let j = i; j < Math.min(count, i + 100); j++) batch.push(post(j));
         await Promise.all(batch);
       }
       done();
     })();`,
    prefix,
    count,
  );
}

async function logLinesWith(prefix) {
  return driver.executeScript(
    `return document.getElementById("log-shell").textContent.split("\\n").filter((l) => l.startsWith(arguments[0] + " "));`,
    prefix,
  );
}

const logAtEnd = () =>
  driver.executeScript(`const log = document.getElementById("log-shell");
    return log.scrollTop > 0 && log.scrollHeight - log.scrollTop - log.clientHeight < 2;`);

test("a flood of log lines all arrive; the section opens at the end and follows it", async () => {
  await openSection("log-collapse");
  await click("btn-clear-log");
  const toggle = await driver.findElement(By.css('[data-bs-target="#log-collapse"]'));
  await toggle.click();
  await waitFor("the closed section", () =>
    driver.executeScript(`return getComputedStyle(document.getElementById("log-collapse")).display === "none"`),
  );

  const expectAll = async (prefix, count) => {
    const lines = await waitFor(`${count} lines "${prefix}"`, async () => {
      const l = await logLinesWith(prefix);
      return l.length >= count && l;
    });
    const want = Array.from({ length: count }, (_, i) => `${prefix} ${i} <b>&amp;</b>`);
    assert.deepEqual([...lines].sort(), want.sort());
  };

  await emitLines("chiuso", 3000);
  await expectAll("chiuso", 3000);
  await openSection("log-collapse");
  assert.equal(await logAtEnd(), true);
  await screenshot("page-log-opened.png", "#log-shell");

  await emitLines("aperto", 3000);
  await expectAll("aperto", 3000);
  await waitFor("the end of the pane", logAtEnd);
  const shown = await driver.executeScript(`const log = document.getElementById("log-shell");
    return [log.getBoundingClientRect().height, document.documentElement.scrollWidth <= document.documentElement.clientWidth];`);
  assert.deepEqual(shown, [260, true]);
  await screenshot("page-log-flood.png", "#log-shell");
});
