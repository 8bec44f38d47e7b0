// The trim editor: display, switching, drags with real pointer input (normal
// and fine), presses on the track; the preview in the video element with real
// media, and the snapshot fall-back with its 150 ms wait and one call at a time.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, makeMedia, openPage, WAIT_MS } from "./harness.mjs";

let env;
let media;
before(async () => {
  env = await launch();
  media = makeMedia();
});
after(async () => {
  await env?.close();
  media?.cleanup();
});

const probeOf = (d) => ({ duration_seconds: d, size_bytes: null, bitrate_bps: null });

// A page with the trim section open and, when `duration` is given, an input
// probed to that duration, the trim ticked and the track `trackWidth` px wide.
async function trimPage({ duration = null, input = "/m/in.mp4", tick = true, trackWidth = 600 } = {}) {
  const p = await openPage(env);
  await p.openSection("trim-collapse");
  await p.page.evaluate((w) => {
    document.querySelector(".trim-range").style.width = w + "px";
    document.querySelector(".trim-range").scrollIntoView({ block: "center", behavior: "instant" });
  }, trackWidth);
  if (duration !== null) {
    await p.chooseInput(input, probeOf(duration));
    if (tick) await p.page.check("#trim-enable");
  }
  return p;
}

async function withTrim(options, fn) {
  const p = await trimPage(options);
  try {
    await fn(p);
  } finally {
    await p.page.keyboard.up("Control").catch(() => {});
    await p.close();
  }
}

function trimState(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      start: $("trim-start").value,
      end: $("trim-end").value,
      max: $("trim-end").max,
      labels: [$("trim-start-label").textContent, $("trim-end-label").textContent],
      selection: [$("trim-selection").style.left, $("trim-selection").style.width],
      handles: [$("trim-handle-start").style.left, $("trim-handle-end").style.left],
    };
  });
}

async function track(p) {
  await p.page.locator(".trim-range").scrollIntoViewIfNeeded();
  const box = await p.page.locator(".trim-track").boundingBox();
  return { left: box.x, width: box.width, y: box.y + box.height / 2, at: (f) => box.x + f * box.width };
}

async function handleCentre(p, which) {
  await p.page.locator(".trim-range").scrollIntoViewIfNeeded();
  const b = await p.page.locator(`#trim-handle-${which}`).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// Presses at `from`, moves through `path` (x positions), releases.
async function drag(p, from, path, y) {
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down();
  for (const x of path) await p.page.mouse.move(x, y ?? from.y);
  await p.page.mouse.up();
}

const near = (actual, expected, tol = 0.051) =>
  assert.ok(Math.abs(Number(actual) - expected) <= tol, `${actual} vs ${expected}`);

describe("trim display", () => {
  test("no duration: everything off, a ticked box stays ticked", async () => {
    await withTrim({ duration: 30 }, async (p) => {
      assert.equal(await p.page.locator("#trim-enable").isChecked(), true);
      await p.chooseInput("/m/none.mp4", probeOf(null));
      const s = await p.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          disabled: ["trim-enable", "trim-start", "trim-end"].map((id) => $(id).disabled),
          checked: $("trim-enable").checked,
          handles: ["trim-handle-start", "trim-handle-end"].map((id) => [$(id).style.opacity, $(id).style.pointerEvents, $(id).style.left]),
          labels: [$("trim-start-label").textContent, $("trim-end-label").textContent],
          selection: [$("trim-selection").style.left, $("trim-selection").style.width],
        };
      });
      assert.deepEqual(s, {
        disabled: [true, true, true],
        checked: true,
        handles: [
          ["0.4", "none", "0%"],
          ["0.4", "none", "0%"],
        ],
        labels: ["-", "-"],
        selection: ["0%", "0%"],
      });
      // Presses on the handles and track do nothing.
      const t = await track(p);
      await drag(p, { x: t.at(0.5), y: t.y }, [t.at(0.7)]);
      assert.equal(await p.value("#trim-start"), "0");
    });
  });

  test("65.43 s: the end value snaps to 65.4, the label and handle use 65.43", async () => {
    await withTrim({ duration: 65.43, tick: false }, async (p) => {
      assert.deepEqual(await trimState(p), {
        start: "0",
        end: "65.4",
        max: "65.43",
        labels: ["0:00", "1:05"],
        selection: ["0%", "100%"],
        handles: ["0%", "100%"],
      });
      // A new input starts from the whole of itself, not from the old window.
      await p.page.evaluate(() => {
        document.getElementById("trim-start").value = "20";
      });
      await p.chooseInput("/m/short.mp4", probeOf(10));
      const s = await trimState(p);
      assert.deepEqual([s.start, s.end, s.labels], ["0", "10", ["0:00", "0:10"]]);
    });
  });
});

describe("drags", () => {
  test("unticked: handles and track do not move", async () => {
    await withTrim({ duration: 100, tick: false }, async (p) => {
      const t = await track(p);
      await drag(p, await handleCentre(p, "end"), [t.at(0.5)]);
      await drag(p, { x: t.at(0.3), y: t.y }, [t.at(0.4)]);
      const s = await trimState(p);
      assert.deepEqual([s.start, s.end], ["0", "100"]);
    });
  });

  test("normal mode: handles follow the pointer; start stops at the end, end pulls the start", async () => {
    await withTrim({ duration: 100 }, async (p) => {
      const t = await track(p);
      await drag(p, await handleCentre(p, "end"), [t.at(0.8), t.at(0.6)]);
      let s = await trimState(p);
      near(s.end, 60);
      assert.equal(s.start, "0");
      assert.equal(s.labels[1], "1:00");

      await drag(p, await handleCentre(p, "start"), [t.at(0.2), t.at(0.9)]);
      s = await trimState(p);
      near(s.start, 60);
      assert.equal(s.start, s.end);

      await drag(p, await handleCentre(p, "end"), [t.at(0.3)]);
      s = await trimState(p);
      near(s.end, 30);
      assert.equal(s.start, s.end);

      // Beyond the track's ends the values clamp.
      await drag(p, await handleCentre(p, "end"), [t.at(1) + 80]);
      await drag(p, await handleCentre(p, "start"), [t.at(0) - 80]);
      s = await trimState(p);
      assert.deepEqual([s.start, s.end, s.handles], ["0", "100", ["0%", "100%"]]);
    });
  });

  test("an end dragged to a value that snaps to 0 goes back to the full duration", async () => {
    await withTrim({ duration: 100 }, async (p) => {
      const t = await track(p);
      await drag(p, await handleCentre(p, "start"), [t.at(0.5)]);
      await drag(p, await handleCentre(p, "end"), [t.at(0.0002)]);
      const s = await trimState(p);
      assert.deepEqual([s.start, s.end, s.labels], ["0", "100", ["0:00", "1:40"]]);
    });
  });

  test("track presses pick the nearer handle (the start on a tie)", async () => {
    await withTrim({ duration: 100 }, async (p) => {
      const t = await track(p);
      await drag(p, await handleCentre(p, "end"), [t.at(0.8)]);
      await drag(p, await handleCentre(p, "start"), [t.at(0.2)]);
      // Exactly between 20 and 80: the start handle jumps to 50.
      await drag(p, { x: t.at(0.5), y: t.y }, []);
      let s = await trimState(p);
      near(s.start, 50);
      near(s.end, 80);
      // Nearer the end: the end handle jumps to the pressed point and follows.
      await drag(p, { x: t.at(0.7), y: t.y }, [t.at(0.9)]);
      s = await trimState(p);
      near(s.start, 50);
      near(s.end, 90);
      // Fine mode: the press chooses the handle but does not move it.
      await p.page.keyboard.down("Control");
      await drag(p, { x: t.at(0.85), y: t.y }, []);
      s = await trimState(p);
      near(s.end, 90);
      near(s.start, 50);
    });
  });

  const fineCases = [
    { d: 3600, px: 40, delta: 10 },
    { d: 60, px: 40, delta: 4 },
  ];
  for (const c of fineCases) {
    test(`fine mode on ${c.d} s over 600 px moves ${c.delta / c.px} s per pixel, from the handle`, async () => {
      await withTrim({ duration: c.d }, async (p) => {
        const t = await track(p);
        await drag(p, await handleCentre(p, "start"), [t.at(0.25)]);
        const before = Number((await trimState(p)).start);
        near(before, c.d / 4);
        const h = await handleCentre(p, "start");
        await p.page.keyboard.down("Control");
        await p.page.mouse.move(h.x + 3, h.y);
        await p.page.mouse.down();
        // The first step (the press itself) leaves the value as it is.
        near((await trimState(p)).start, before);
        await p.page.mouse.move(h.x + 3 + c.px, h.y);
        near((await trimState(p)).start, before + c.delta);
        await p.page.mouse.move(h.x + 3 + c.px - 10, h.y);
        near((await trimState(p)).start, before + c.delta - (c.delta / c.px) * 10);
        // Releasing Ctrl mid-drag: the next move jumps to the pointer.
        await p.page.keyboard.up("Control");
        await p.page.mouse.move(t.at(0.75), h.y);
        near((await trimState(p)).start, (c.d * 3) / 4, c.d / 600);
        await p.page.mouse.up();
        // A lost focus ends fine mode too.
        await p.page.keyboard.down("Control");
        await p.page.evaluate(() => window.dispatchEvent(new Event("blur")));
        await drag(p, await handleCentre(p, "start"), [t.at(0.1)]);
        near((await trimState(p)).start, c.d / 10, c.d / 600);
      });
    });
  }

  test("a drag recomputes the estimate", async () => {
    await withTrim({ duration: 600 }, async (p) => {
      await p.page.selectOption("#acodec", "aac");
      assert.equal(await p.text("#est-size"), "193 MB");
      const t = await track(p);
      await drag(p, await handleCentre(p, "end"), [t.at(0.5)]);
      assert.equal(await p.text("#est-size"), "96.3 MB");
    });
  });
});

describe("preview", () => {
  test("video mode: metadata fills a missing duration, drags seek the paused video, no native call", async () => {
    await withTrim({}, async (p) => {
      // The video's file is held back until the failed probe has been seen,
      // so that its metadata comes after it, whatever the machine's load.
      let held = [];
      await p.page.route(
        (url) => url.pathname.startsWith("/asset/"),
        (route) => (held ? held.push(route) : route.continue()),
      );
      await p.chooseInput(media.webm, { err: "nessun ffprobe" });
      assert.equal(await p.text("#est-size"), "N/D");
      const release = held;
      held = null;
      for (const route of release) await route.continue();
      // The probe failed; the video's metadata gives the duration and the estimate.
      await p.page.waitForFunction(() => document.getElementById("trim-end-label").textContent === "0:12", null, {
        timeout: WAIT_MS,
      });
      assert.equal(await p.text("#est-size"), "3.85 MB");
      await p.page.check("#trim-enable");
      const t = await track(p);
      await drag(p, await handleCentre(p, "end"), [t.at(0.5)]);
      const v = await p.page.evaluate(() => {
        const video = document.getElementById("trim-preview");
        return { time: video.currentTime, paused: video.paused, display: video.style.display, img: document.getElementById("trim-preview-img").style.display };
      });
      near(v.time, 6, 0.1);
      assert.equal(v.paused, true);
      assert.deepEqual([v.display, v.img], ["block", "none"]);
      assert.equal((await p.calls("trim_snapshot")).length, 0);
    });
  });

  test("a probed duration is never replaced by the video's", async () => {
    await withTrim({}, async (p) => {
      await p.chooseInput(media.webm, probeOf(20));
      await p.page.waitForFunction(() => document.getElementById("trim-preview").readyState >= 1, null, { timeout: WAIT_MS });
      assert.equal(await p.text("#trim-end-label"), "0:20");
    });
  });

  test("snapshot fall-back: first frame 150 ms after the error, for the trim start", async () => {
    await withTrim({}, async (p) => {
      await p.page.evaluate(() => {
        const v = document.getElementById("trim-preview");
        v.addEventListener("error", () => (window.__videoErrorAt = performance.now()));
      });
      await p.chooseInput(media.nut, probeOf(4));
      const call = await p.waitForCall("trim_snapshot");
      assert.deepEqual(call.args, { inputPath: media.nut, timestampSeconds: 0 });
      const errorAt = await p.page.evaluate(() => window.__videoErrorAt);
      assert.ok(call.at - errorAt >= 145, `asked ${call.at - errorAt} ms after the error`);
      // The video stays until the first frame arrives.
      assert.equal(await p.page.locator("#trim-preview").evaluate((v) => v.style.display), "block");
      await p.answer("trim_snapshot", media.jpg);
      const shown = await p.page.evaluate(() => ({
        img: document.getElementById("trim-preview-img").style.display,
        src: document.getElementById("trim-preview-img").getAttribute("src"),
        video: document.getElementById("trim-preview").style.display,
      }));
      assert.deepEqual(shown, { img: "block", src: env.server.url + "/asset/" + encodeURIComponent(media.jpg), video: "none" });
      await p.page.waitForFunction(() => document.getElementById("trim-preview-img").naturalWidth === 320, null, { timeout: WAIT_MS });
    });
  });

  test("snapshot mode: a burst of moves asks once, for the last position; one call at a time, settling on the last", async () => {
    await withTrim({}, async (p) => {
      await p.chooseInput(media.nut, probeOf(100));
      await p.page.check("#trim-enable");
      await p.waitForCall("trim_snapshot");
      // Keep the first call outstanding. A burst of pointer moves inside one task.
      const fireDrag = (fractions) =>
        p.page.evaluate((fs) => {
          const track = document.querySelector(".trim-track").getBoundingClientRect();
          const handle = document.getElementById("trim-handle-end");
          const y = track.top + track.height / 2;
          const at = (f) => track.left + f * track.width;
          handle.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, clientX: at(fs[0]), clientY: y, pointerId: 1 }));
          for (const f of fs.slice(1)) handle.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, clientX: at(f), clientY: y, pointerId: 1 }));
          handle.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, clientX: at(fs.at(-1)), clientY: y, pointerId: 1 }));
        }, fractions);

      await fireDrag([1, 0.9, 0.8, 0.7]);
      // The 150 ms wait passes, but the first call is still outstanding: nothing is sent.
      await p.page.waitForTimeout(400);
      assert.equal((await p.calls("trim_snapshot")).length, 1);
      await fireDrag([0.7, 0.6, 0.5]);
      await p.page.waitForTimeout(400);
      assert.equal((await p.calls("trim_snapshot")).length, 1);

      // The outstanding call's (overtaken) answer is not shown; the last position is asked for next.
      await p.answer("trim_snapshot", "/tmp/old-frame.jpg");
      assert.equal(await p.page.locator("#trim-preview-img").evaluate((i) => i.style.display), "none");
      const second = await p.waitForCall("trim_snapshot", 2);
      near(second.args.timestampSeconds, 50, 0.001);
      await p.answer("trim_snapshot", media.jpg);
      assert.match(await p.page.locator("#trim-preview-img").getAttribute("src"), /frame\.jpg$/);
      assert.equal(await p.page.locator("#trim-preview-img").evaluate((i) => i.style.display), "block");

      // A rejection logs one line and leaves the preview; the next request is tried as usual.
      await fireDrag([0.5, 0.4]);
      await p.reject("trim_snapshot", "ffmpeg: <errore> frame");
      assert.ok((await p.logLines()).includes("[ui] trim_snapshot fallito: ffmpeg: <errore> frame"));
      assert.match(await p.page.locator("#trim-preview-img").getAttribute("src"), /frame\.jpg$/);
      await fireDrag([0.4, 0.3]);
      const fourth = await p.waitForCall("trim_snapshot", 4);
      near(fourth.args.timestampSeconds, 30, 0.001);
      await p.answer("trim_snapshot", "");
      assert.match(await p.page.locator("#trim-preview-img").getAttribute("src"), /frame\.jpg$/);
    });
  });

  test("a new input returns to the video and drops pending snapshot work", async () => {
    await withTrim({}, async (p) => {
      await p.chooseInput(media.nut, probeOf(100));
      await p.waitForCall("trim_snapshot");
      await p.answer("trim_snapshot", media.jpg);
      await p.page.check("#trim-enable");
      // The next input arrives inside the 150 ms wait that the drag started:
      // the drag and the drop in one task, so that no wait can end between them.
      await p.page.evaluate((webm) => {
        const track = document.querySelector(".trim-track").getBoundingClientRect();
        const handle = document.getElementById("trim-handle-end");
        const y = track.top + track.height / 2;
        const x = track.left + track.width / 2;
        handle.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, clientX: track.right, clientY: y, pointerId: 1 }));
        handle.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, clientX: x, clientY: y, pointerId: 1 }));
        handle.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, clientX: x, clientY: y, pointerId: 1 }));
        window.__zelvoTest.fire("zelvo://file-drop", { paths: [webm] });
      }, media.webm);
      await p.answer("probe_media", probeOf(12));
      await p.page.waitForTimeout(400);
      assert.equal((await p.calls("trim_snapshot")).length, 1);
      const s = await p.page.evaluate(() => [
        document.getElementById("trim-preview").style.display,
        document.getElementById("trim-preview-img").style.display,
      ]);
      assert.deepEqual(s, ["block", "none"]);
    });
  });

  test("metadata without a usable duration switches to snapshot frames as an error does", async () => {
    await withTrim({}, async (p) => {
      // The element never gets an answer for this source, so no error fires.
      await p.chooseInput("/m/hang/clip.nut", probeOf(8));
      await p.page.evaluate(() => document.getElementById("trim-preview").dispatchEvent(new Event("loadedmetadata")));
      const call = await p.waitForCall("trim_snapshot");
      assert.deepEqual(call.args, { inputPath: "/m/hang/clip.nut", timestampSeconds: 0 });
      assert.equal(await p.text("#trim-end-label"), "0:08");
    });
  });

  test("snapshots are asked for the input path exactly as chosen or dropped", async () => {
    await withTrim({}, async (p) => {
      // The element never gets an answer for these sources: the error below is the only one.
      for (const [via, input] of [["dialog", "/m/hang/cartella /clip.nut "], ["drop", "/m/hang/riga\nnuova.nut\n"]]) {
        if (via === "dialog") await p.chooseInput(input, probeOf(8));
        else {
          await p.fire("zelvo://file-drop", { paths: [input], position: { x: 1, y: 1 } });
          await p.answer("probe_media", probeOf(8));
        }
        await p.page.evaluate(() => document.getElementById("trim-preview").dispatchEvent(new Event("error")));
        const call = await p.waitForCall("trim_snapshot", via === "dialog" ? 1 : 2);
        assert.deepEqual(call.args, { inputPath: input, timestampSeconds: 0 });
        await p.answer("trim_snapshot", media.jpg);
      }
    });
  });

  test("an empty input path asks for no snapshot", async () => {
    await withTrim({}, async (p) => {
      await p.page.evaluate(() => document.getElementById("trim-preview").dispatchEvent(new Event("error")));
      await p.page.waitForTimeout(400);
      assert.equal((await p.calls("trim_snapshot")).length, 0);
    });
  });
});

describe("fine steps add up", () => {
  // One-pixel moves on an 868-pixel track: every pixel moves the handle by
  // the natural rate (at most 0.25 s); what is shown and kept snaps to 0.1 s.
  const cases = [
    { d: 30, which: "start", dir: 1 },
    { d: 10, which: "start", dir: 1 },
    { d: 3600, which: "start", dir: 1 },
    { d: 30, which: "end", dir: -1 },
  ];
  for (const c of cases) {
    test(`${c.which} handle on ${c.d} s, 1-pixel moves`, async () => {
      await withTrim({ duration: c.d, trackWidth: 868 }, async (p) => {
        const rate = Math.min(c.d / 868, 0.25);
        const from = c.which === "start" ? 0 : c.d;
        const h = await handleCentre(p, c.which);
        await p.page.keyboard.down("Control");
        await p.page.mouse.move(h.x, h.y);
        await p.page.mouse.down();
        const seen = [];
        for (let px = 1; px <= 40; px++) {
          await p.page.mouse.move(h.x + c.dir * px, h.y);
          seen.push(Number(await p.value(`#trim-${c.which}`)));
        }
        await p.page.mouse.up();
        const want = seen.map((_, i) => Math.round((from + c.dir * (i + 1) * rate) * 10) / 10);
        assert.deepEqual(seen, want);
        // The label shows the snapped value.
        assert.equal(await p.text(`#trim-${c.which}-label`), formatSeconds(want.at(-1)));
      });
    });
  }
});

function formatSeconds(s) {
  const whole = Math.floor(s);
  return Math.floor(whole / 60) + ":" + String(whole % 60).padStart(2, "0");
}

describe("a drag ends with the pointer", () => {
  // After the drag has ended, a move (with or without a button) leaves the handle.
  const ends = [
    ["pointercancel (a touch taken over by a pan)", (h, t) => h.dispatchEvent(new PointerEvent("pointercancel", { bubbles: true, pointerId: 1, clientX: t }))],
    ["lost pointer capture", (h, t) => h.dispatchEvent(new PointerEvent("lostpointercapture", { bubbles: true, pointerId: 1, clientX: t }))],
    ["pointerup", (h, t) => h.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, pointerId: 1, clientX: t }))],
  ];
  for (const [name, end] of ends) {
    test(`${name} ends the drag`, async () => {
      await withTrim({ duration: 100 }, async (p) => {
        const values = await p.page.evaluate((endSource) => {
          const endDrag = eval(endSource);
          const track = document.querySelector(".trim-track").getBoundingClientRect();
          const handle = document.getElementById("trim-handle-end");
          const at = (f) => track.left + f * track.width;
          const y = track.top + track.height / 2;
          const ev = (type, f, buttons) =>
            new PointerEvent(type, { bubbles: true, cancelable: true, clientX: at(f), clientY: y, pointerId: 1, buttons });
          handle.dispatchEvent(ev("pointerdown", 1, 1));
          handle.dispatchEvent(ev("pointermove", 0.6, 1));
          const during = document.getElementById("trim-end").value;
          endDrag(handle, at(0.6));
          window.dispatchEvent(ev("pointermove", 0.3, 0));
          window.dispatchEvent(ev("pointermove", 0.2, 1));
          return [during, document.getElementById("trim-end").value];
        }, end.toString());
        assert.deepEqual(values, ["60", "60"]);
      });
    });
  }

  test("a real capture lost mid-drag ends it", async () => {
    await withTrim({ duration: 100 }, async (p) => {
      const t = await track(p);
      await p.page.mouse.move(...Object.values(await handleCentre(p, "end")));
      await p.page.mouse.down();
      await p.page.mouse.move(t.at(0.6), t.y);
      await p.page.evaluate(() => {
        const h = document.getElementById("trim-handle-end");
        for (const id of [1, 0]) if (h.hasPointerCapture(id)) h.releasePointerCapture(id);
      });
      await p.page.mouse.move(t.at(0.3), t.y);
      await p.page.mouse.up();
      near(await p.value("#trim-end"), 60);
    });
  });
});

describe("the range inputs are not for the user", () => {
  test("out of the tab order and the accessibility tree; the handles are the sliders", async () => {
    await withTrim({ duration: 100 }, async (p) => {
      const attrs = await p.page.evaluate(() =>
        ["trim-start", "trim-end"].map((id) => {
          const r = document.getElementById(id);
          return [r.tabIndex, r.getAttribute("aria-hidden")];
        }),
      );
      assert.deepEqual(attrs, [
        [-1, "true"],
        [-1, "true"],
      ]);
      const sliders = await p.page.getByRole("slider").evaluateAll((els) => els.map((e) => e.id));
      assert.deepEqual(sliders, ["trim-handle-start", "trim-handle-end"]);
      // Tab from the check box: the handles, then on past the trim.
      await p.page.focus("#trim-enable");
      const order = [];
      for (let i = 0; i < 3; i++) {
        await p.page.keyboard.press("Tab");
        order.push(await p.page.evaluate(() => document.activeElement.id));
      }
      assert.deepEqual(order, ["trim-handle-start", "trim-handle-end", "output-path"]);
      // Arrow keys on the focused handle change nothing behind the display's back.
      for (let i = 0; i < 50; i++) await p.page.keyboard.press("ArrowRight");
      const s = await trimState(p);
      assert.deepEqual([s.start, s.end, s.labels], ["0", "100", ["0:00", "1:40"]]);
    });
  });
});

describe("a new input starts from its whole length", () => {
  // A 60 s input with a window set, then a 100 s input by the dialog or a drop.
  const ways = [
    ["the open dialog", (p) => p.chooseInput("/m/cento.mp4", probeOf(100))],
    ["a drop", async (p) => {
      await p.fire("zelvo://file-drop", { paths: ["/m/cento.mp4"] });
      await p.answer("probe_media", probeOf(100));
    }],
  ];
  for (const [name, next] of ways) {
    test(`by ${name}`, async () => {
      await withTrim({ duration: 60 }, async (p) => {
        const t = await track(p);
        await drag(p, await handleCentre(p, "end"), [t.at(0.5)]);
        await drag(p, await handleCentre(p, "start"), [t.at(0.25)]);
        let s = await trimState(p);
        assert.deepEqual([s.start, s.end], ["15", "30"]);
        await next(p);
        s = await trimState(p);
        assert.deepEqual(s, {
          start: "0",
          end: "100",
          max: "100",
          labels: ["0:00", "1:40"],
          selection: ["0%", "100%"],
          handles: ["0%", "100%"],
        });
        // The case as a user meets it: the start dragged on the new input.
        await drag(p, await handleCentre(p, "start"), [t.at(0.1)]);
        s = await trimState(p);
        assert.deepEqual([s.start, s.end, s.labels, s.handles[1]], ["10", "100", ["0:10", "1:40"], "100%"]);
        await p.page.click("#btn-start");
        const { request } = (await p.waitForCall("start_conversion")).args;
        assert.deepEqual([request.trim_start_seconds, request.trim_end_seconds], [10, 100]);
      });
    });
  }
});
