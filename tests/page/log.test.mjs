// The log pane under load: lines that arrive together are written once, with
// the next frame, in order and as text; the pane renders them as one text and
// follows its end, also when the section is opened after the lines came; a
// flood is spread over frames as many lines a frame as fit its budget; lines
// still arrive when frames do not run. Where frames and time matter, the test
// runs the frames and sets the page's clock itself.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, openPage, WAIT_MS } from "./harness.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

async function withPage(fn, options) {
  const p = await openPage(env, options);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

// Runs in the page before its scripts. Frames still come by themselves, and
// window.__frames.run() also runs the callbacks waiting for the next frame at
// once, inside the test's own task, where no timer can come in between. The
// page's clock stands still, except that every line in the pane has cost
// window.__frames.cost ms (0 unless set) to lay out: what a write seems to take
// depends on the lines written, not on how busy the machine is.
function drivenFrames() {
  const realFrame = window.requestAnimationFrame.bind(window);
  const waiting = new Map();
  let nextId = 1;
  let offset = 0;
  let last = 0;
  const linesInPane = () => {
    const log = document.getElementById("log-shell");
    return log ? log.textContent.split("\n").length - 1 : 0;
  };
  const frames = {
    cost: 0,
    run() {
      const due = [...waiting];
      waiting.clear();
      const at = performance.now();
      for (const [, callback] of due) callback(at);
      return due.length;
    },
    setCost(cost) {
      offset = performance.now() - cost * linesInPane();
      frames.cost = cost;
    },
  };
  window.__frames = frames;
  window.requestAnimationFrame = (callback) => {
    const id = nextId++;
    waiting.set(id, callback);
    realFrame((at) => {
      const due = waiting.get(id);
      if (due) {
        waiting.delete(id);
        due(at);
      }
    });
    return id;
  };
  window.cancelAnimationFrame = (id) => waiting.delete(id);
  // Never backwards, also when the pane is emptied.
  performance.now = () => {
    const t = offset + frames.cost * linesInPane();
    if (t < last) offset += last - t;
    last = Math.max(last, t);
    return last;
  };
}
const driven = { init: drivenFrames };

// Fires `list` as log events, then runs frames until the pane holds them all
// (or a frame writes nothing), all in one task. Returns the pane's text before
// the first frame and, for each frame, the lines it added and whether they
// came in order at the end.
function fireAndRunFrames(p, list) {
  return p.page.evaluate((l) => {
    const log = document.getElementById("log-shell");
    const start = log.textContent;
    for (const line of l) window.__zelvoTest.fire("conversion://log", line);
    const beforeFrame = log.textContent;
    const want = start + l.map((line) => line + "\n").join("");
    const frames = [];
    let text = beforeFrame;
    while (text !== want && frames.length < 10000) {
      window.__frames.run();
      const now = log.textContent;
      const added = now.slice(text.length);
      frames.push({ lines: added === "" ? 0 : added.split("\n").length - 1, atEnd: now.startsWith(text) });
      if (added === "") break;
      text = now;
    }
    return { start, beforeFrame, frames, done: log.textContent === want };
  }, list);
}

const lines = (n, from = 0) => Array.from({ length: n }, (_, i) => `frame=${from + i} <b>&amp;</b> fps=25`);

// Fires the lines as log events inside one task.
function fireAll(p, list) {
  return p.page.evaluate((l) => {
    for (const line of l) window.__zelvoTest.fire("conversion://log", line);
  }, list);
}

const atEnd = (p) =>
  p.page.evaluate(() => {
    const log = document.getElementById("log-shell");
    return log.scrollTop > 0 && log.scrollHeight - log.scrollTop - log.clientHeight < 2;
  });

test("400 lines in one go: one write with the next frame, in order, as text, shown as one text would be", async () => {
  await withPage(async (p) => {
    await p.openSection("log-collapse");
    const long = "x".repeat(3000);
    const list = [...lines(200), long, ...lines(199, 200)];
    const r = await p.page.evaluate((l) => {
      const log = document.getElementById("log-shell");
      const observer = new MutationObserver(() => {});
      observer.observe(log, { childList: true, subtree: true, characterData: true });
      const pageWidth = document.documentElement.scrollWidth;
      for (const line of l) window.__zelvoTest.fire("conversion://log", line);
      const before = log.textContent;
      const changedBefore = observer.takeRecords().length;
      window.__frames.run();
      const afterOne = log.textContent;
      observer.disconnect();
      // The same text as one text node in a twin pane.
      const twin = log.cloneNode(false);
      twin.removeAttribute("id");
      twin.textContent = log.textContent;
      log.after(twin);
      const heights = [log.scrollHeight, twin.scrollHeight];
      twin.remove();
      return {
        before,
        changedBefore,
        afterOne,
        heights,
        widened: document.documentElement.scrollWidth > pageWidth,
        // Elements in the pane are the page's own blocks of text, nothing from a line.
        elements: [...log.querySelectorAll("*")].filter(
          (e) => e.tagName !== "SPAN" || e.className !== "log-block" || e.children.length > 0,
        ).length,
      };
    }, list);
    // Nothing is written as the lines come, all of them with the one next frame.
    assert.equal(r.before, "");
    assert.equal(r.changedBefore, 0);
    assert.equal(r.afterOne, list.join("\n") + "\n");
    assert.equal(r.heights[0], r.heights[1]);
    assert.ok(r.heights[0] > 400 * 15, `${r.heights[0]} px`);
    assert.equal(r.widened, false);
    assert.equal(r.elements, 0);
    assert.equal(await atEnd(p), true);

    // A flood (laying out a line costing 0.02 ms, 1000 lines a frame's worth)
    // is spread over the next frames, each adding the next lines at the end,
    // and the pane follows its end.
    await p.page.evaluate(() => window.__frames.setCost(0.02));
    const flood = await fireAndRunFrames(p, lines(5000, 400));
    assert.equal(flood.beforeFrame, flood.start);
    assert.equal(flood.done, true);
    assert.ok(flood.frames.length > 1, JSON.stringify(flood.frames));
    assert.ok(flood.frames.every((f) => f.atEnd && f.lines > 0), JSON.stringify(flood.frames));
    assert.equal(await atEnd(p), true);
    // Pulisci also drops lines not yet written.
    await p.page.evaluate(() => {
      window.__zelvoTest.fire("conversion://log", "pending");
      document.getElementById("btn-clear-log").click();
    });
    assert.equal(await p.log(), "");
    await fireAll(p, ["after"]);
    assert.deepEqual(await p.logLines(), ["after"]);
  }, driven);
});

// What a frame may spend on the log, about.
const FRAME_BUDGET_MS = 20;

test("a frame writes as many lines as it can lay out in its budget, learnt from the frames before", async () => {
  await withPage(async (p) => {
    await p.openSection("log-collapse");
    let from = 0;
    const flood = async (cost, n) => {
      await p.page.evaluate((c) => window.__frames.setCost(c), cost);
      const r = await fireAndRunFrames(p, lines(n, from));
      from += n;
      assert.equal(r.beforeFrame, r.start);
      assert.equal(r.done, true, JSON.stringify(r.frames));
      assert.ok(r.frames.every((f) => f.atEnd && f.lines > 0), JSON.stringify(r.frames));
      return r.frames.map((f) => f.lines);
    };
    // The frame after a change in cost writes what the one before it learnt;
    // the frames after that fill their budget (at least half of it) and stay
    // in it.
    for (const [cost, n] of [
      [0.05, 6000],
      [0.5, 1000],
    ]) {
      const perFrame = await flood(cost, n);
      assert.ok(perFrame.length > 3, `${cost} ms: ${perFrame}`);
      assert.ok(
        perFrame.slice(1, -1).every((k) => k * cost <= FRAME_BUDGET_MS && k * cost > FRAME_BUDGET_MS / 2),
        `${cost} ms: ${perFrame}`,
      );
    }
    // Cheaper lines again, after a spell of dear ones: the count grows back,
    // at most twofold a frame, until the frames fill their budget.
    const cheaper = await flood(0.013, 6000);
    assert.ok(cheaper.slice(1).every((k, i) => k <= 2 * cheaper[i]), `${cheaper}`);
    assert.ok(cheaper.every((k) => k * 0.013 <= FRAME_BUDGET_MS), `${cheaper}`);
    assert.ok(cheaper.at(-2) * 0.013 > FRAME_BUDGET_MS / 2, `${cheaper}`);
    // Lines that cost more than a whole frame still get written, some each
    // frame, once the pane has learnt that.
    await flood(50, 100);
    const heavy = await flood(50, 300);
    assert.ok(heavy.length > 1, `${heavy}`);
    assert.equal(await atEnd(p), true);
    assert.equal((await p.logLines()).length, from);
  }, driven);
});

test("opening the section shows the end of what came while it was closed", async () => {
  await withPage(async (p) => {
    await fireAll(p, lines(400));
    assert.equal((await p.logLines()).length, 400);
    const toggle = p.page.locator('[data-bs-target="#log-collapse"]');
    await toggle.click();
    // From the first frame of the opening on, not only once it has finished.
    await p.nextFrame();
    assert.equal(await atEnd(p), true);
    await p.page.locator("#log-collapse.show").waitFor({ timeout: WAIT_MS });
    assert.equal(await atEnd(p), true);
    // Scrolled back to the top, closed, more lines, opened again: the end again.
    await p.page.evaluate(() => (document.getElementById("log-shell").scrollTop = 0));
    await toggle.click();
    await p.page.waitForFunction(() => getComputedStyle(document.getElementById("log-collapse")).display === "none", null, {
      timeout: WAIT_MS,
    });
    await fireAll(p, lines(50, 400));
    await toggle.click();
    await p.page.locator("#log-collapse.show").waitFor({ timeout: WAIT_MS });
    assert.equal(await atEnd(p), true);
    assert.equal((await p.logLines()).at(-1), "frame=449 <b>&amp;</b> fps=25");
  });
});

test("lines reach the pane when frames do not run (a hidden window)", async () => {
  await withPage(
    async (p) => {
      await fireAll(p, ["uno", "due"]);
      await p.page.waitForFunction(() => document.getElementById("log-shell").textContent === "uno\ndue\n", null, {
        timeout: WAIT_MS,
        polling: 20,
      });
    },
    { init: () => (window.requestAnimationFrame = () => 1) },
  );
});
