// The log pane under load: lines that arrive together are written once, with
// the next frame, in order and as text; the pane renders them as one text and
// follows its end, also when the section is opened after the lines came; lines
// still arrive when frames do not run.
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
    const r = await p.page.evaluate(async (l) => {
      const log = document.getElementById("log-shell");
      let writes = 0;
      new MutationObserver(() => writes++).observe(log, { childList: true, subtree: true, characterData: true });
      const pageWidth = document.documentElement.scrollWidth;
      for (const line of l) window.__zelvoTest.fire("conversion://log", line);
      const before = log.textContent;
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      // The same text as one text node in a twin pane.
      const twin = log.cloneNode(false);
      twin.removeAttribute("id");
      twin.textContent = log.textContent;
      log.after(twin);
      const heights = [log.scrollHeight, twin.scrollHeight];
      twin.remove();
      return {
        before,
        writes,
        text: log.textContent,
        heights,
        widened: document.documentElement.scrollWidth > pageWidth,
        // Elements in the pane are the page's own blocks of text, nothing from a line.
        elements: [...log.querySelectorAll("*")].filter(
          (e) => e.tagName !== "SPAN" || e.className !== "log-block" || e.children.length > 0,
        ).length,
      };
    }, list);
    assert.equal(r.before, "");
    assert.equal(r.writes, 1);
    assert.equal(r.text, list.join("\n") + "\n");
    assert.equal(r.heights[0], r.heights[1]);
    assert.ok(r.heights[0] > 400 * 15, `${r.heights[0]} px`);
    assert.equal(r.widened, false);
    assert.equal(r.elements, 0);
    assert.equal(await atEnd(p), true);

    // A flood is spread over the next frames, never more than one write a
    // frame, in order, and the pane follows its end.
    const flood = await p.page.evaluate(async (l) => {
      const log = document.getElementById("log-shell");
      let writes = 0;
      let frames = 0;
      let worst = 0;
      new MutationObserver(() => writes++).observe(log, { childList: true, subtree: true });
      for (const line of l) window.__zelvoTest.fire("conversion://log", line);
      const want = log.textContent + l.join("\n") + "\n";
      while (log.textContent !== want && frames < 1000) {
        const before = writes;
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        frames++;
        worst = Math.max(worst, writes - before);
      }
      return { done: log.textContent === want, worst };
    }, lines(5000, 400));
    assert.deepEqual(flood, { done: true, worst: 1 });
    assert.equal(await atEnd(p), true);
    // Pulisci also drops lines not yet written.
    await p.page.evaluate(() => {
      window.__zelvoTest.fire("conversion://log", "pending");
      document.getElementById("btn-clear-log").click();
    });
    assert.equal(await p.log(), "");
    await fireAll(p, ["after"]);
    assert.deepEqual(await p.logLines(), ["after"]);
  });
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
        timeout: 2000,
        polling: 20,
      });
    },
    { init: () => (window.requestAnimationFrame = () => 1) },
  );
});
