// Driver of bench/page-log.sh: one session of the program's window per run,
// the Log section open or closed, a conversion whose ffmpeg logs every frame.
// While the lines come in, a trivial script is sent to the page again and
// again; its round trip is the time the page takes to answer a script. In
// the page, a mutation observer counts the lines as they reach the pane and
// an animation-frame loop records the frames. The run is timed from the first
// of the engine's lines (the page's own start line comes before the start
// command, which keeps the window busy while it probes the input).
//   node driver.mjs <program> <input> <work-dir> [rounds]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const { freePort, sleep, waitFor } = await import(path.join(root, "native/tests/shell/window_helpers.mjs"));
const require = createRequire(path.join(root, "package.json"));
const { WebDriver, Capabilities, By } = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http");

const [program, input, work, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 1);

// Installed in the page before the run.
const PROBE = `
  const log = document.getElementById("log-shell");
  const b = (window.__bench = { lines: 0, before: 0, first: null, last: null, frames: [] });
  new MutationObserver((records) => {
    const now = performance.now();
    const had = b.lines;
    for (const r of records)
      for (const n of r.addedNodes)
        if (n.nodeType === Node.TEXT_NODE) {
          let k = 0;
          for (let i = n.data.indexOf("\\n"); i >= 0; i = n.data.indexOf("\\n", i + 1)) k++;
          b.lines += k;
        }
    if (b.first === null && b.lines > 1) {
      b.first = now;
      b.before = had;
    }
    b.last = now;
  }).observe(log, { childList: true, subtree: true });
  const tick = (t) => { b.frames.push(t); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);`;

async function session() {
  const port = await freePort();
  const wd = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
  const url = `http://127.0.0.1:${port}`;
  await waitFor("WebKitWebDriver", async () => (await fetch(`${url}/status`)).ok);
  const caps = new Capabilities({ "webkitgtk:browserOptions": { binary: program, args: [] } });
  const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
  await driver.manage().setTimeouts({ script: 120_000 });
  await waitFor("the page", async () =>
    driver.executeScript(`return document.readyState === "complete" &&
      document.getElementById("chip-ffmpeg").textContent !== "FFmpeg: -"`),
  );
  await sleep(500);
  return {
    driver,
    async close() {
      await driver.quit().catch(() => {});
      wd.kill();
    },
  };
}

async function openLog(driver) {
  const toggle = await driver.findElement(By.css('[data-bs-target="#log-collapse"]'));
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", behavior: "instant" });`, toggle);
  await toggle.click();
  await waitFor("the open section", () =>
    driver.executeScript(`const s = document.getElementById("log-collapse");
      return s.classList.contains("show") && !s.classList.contains("collapsing");`),
  );
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const pct = (a, q) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN;
};

async function run(open, round) {
  const s = await session();
  const { driver } = s;
  try {
    if (open) await openLog(driver);
    await driver.executeScript(PROBE);
    const output = path.join(work, `out-${open ? "open" : "closed"}-${round}.mp4`);
    await driver.executeScript(
      `document.getElementById("input-path").value = arguments[0];
       document.getElementById("output-path").value = arguments[1];
       const hw = document.getElementById("hw"); hw.value = "none"; hw.dispatchEvent(new Event("change"));`,
      input,
      output,
    );
    await driver.executeScript(`document.getElementById("btn-start").click();`);
    const started = Date.now();
    const answers = [];
    let lastCount = -1;
    let stableSince = 0;
    for (;;) {
      const t0 = process.hrtime.bigint();
      const [count, chip] = await driver.executeScript(
        `return [window.__bench.lines, document.getElementById("chip-state").textContent];`,
      );
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (count > 1 && (count !== lastCount || chip === "Stato: In corso")) answers.push(ms);
      if (count !== lastCount) {
        lastCount = count;
        stableSince = Date.now();
      }
      if (chip !== "Stato: In corso" && Date.now() - stableSince > 1500) {
        if (chip !== "Stato: Convertito") throw new Error(`the conversion ended with ${chip}`);
        break;
      }
      if (Date.now() - started > 1_800_000) throw new Error("the run took more than 30 minutes");
    }
    const r = await driver.executeScript(`
      const b = window.__bench;
      const inRun = b.frames.filter((t) => t >= b.first && t <= b.last + 50);
      let longest = 0;
      for (let i = 1; i < inRun.length; i++) longest = Math.max(longest, inRun[i] - inRun[i - 1]);
      return { lines: b.lines - b.before, seconds: (b.last - b.first) / 1000, frames: inRun.length, longest,
        text: document.getElementById("log-shell").textContent.split("\\n").length - 1 };`);
    let opening = null;
    if (!open) {
      // The whole log laid out at once: the first frame of the opening.
      await driver.executeScript(`window.__bench.frames = [];`);
      const t0 = Date.now();
      await openLog(driver);
      const [longest, atEnd] = await driver.executeScript(`
        const f = window.__bench.frames; let m = 0;
        for (let i = 1; i < f.length; i++) m = Math.max(m, f[i] - f[i - 1]);
        const log = document.getElementById("log-shell");
        return [m, log.scrollHeight - log.scrollTop - log.clientHeight < 2];`);
      opening = { longest, atEnd, ms: Date.now() - t0 };
    }
    return { open, ...r, answers, opening };
  } finally {
    await s.close();
  }
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "-");
console.log(`program: ${program}`);
for (let round = 1; round <= rounds; round++) {
  for (const open of [true, false]) {
    const r = await run(open, round);
    const rate = r.lines / r.seconds;
    console.log(
      `round ${round}, Log section ${open ? "open  " : "closed"}: ${r.lines} lines of the engine (${r.text} in the pane) in ${f1(r.seconds)} s` +
        ` = ${Math.round(rate)} lines/s; script answers: median ${f1(median(r.answers))} ms,` +
        ` 90th percentile ${f1(pct(r.answers, 0.9))} ms, longest ${f1(Math.max(...r.answers))} ms (${r.answers.length} scripts);` +
        ` frames: ${r.frames}, longest ${f1(r.longest)} ms`,
    );
    if (r.opening) {
      console.log(
        `  then opened on the whole log: longest frame ${f1(r.opening.longest)} ms, at its end: ${r.opening.atEnd}`,
      );
    }
  }
}
