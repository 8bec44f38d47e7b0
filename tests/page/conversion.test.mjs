// Conversion control: the request the form sends, start and cancel with their
// log lines, the status table, the progress display and the four events.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, openPage, shown } from "./harness.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

async function withPage(fn, options = {}) {
  const p = await openPage(env, options);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

const IN = "/m/in <1>.mp4";
const OUT = "/m/in <1>_ZelvoConverted.mp4";

async function ready(p, probe = { duration_seconds: 65.43, size_bytes: null, bitrate_bps: null }) {
  await p.chooseInput(IN, probe);
  await p.openSection("advanced-collapse");
  await p.openSection("trim-collapse");
}

function display(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      chip: $("chip-state").textContent,
      start: [$("btn-start").textContent, [...$("btn-start").classList].filter((c) => /^btn-(dark|warning|success)$/.test(c)), $("btn-start").querySelector("i").className, $("btn-start").disabled],
      bar: [[...$("progress-bar").classList].filter((c) => /^bg-/.test(c)), $("progress-bar").style.width, document.querySelector('[role="progressbar"]').getAttribute("aria-valuenow")],
      label: $("progress-label").textContent,
      time: $("progress-time").textContent,
      speed: $("progress-speed").textContent,
      cancel: $("btn-cancel").disabled,
    };
  });
}

// Presses Avvia and answers start_conversion (null, or {err}).
async function start(p, answer = null) {
  const before = (await p.calls("start_conversion")).length;
  await p.page.click("#btn-start");
  const call = await p.waitForCall("start_conversion", before + 1);
  if (answer && answer.err) await p.reject("start_conversion", answer.err);
  else await p.answer("start_conversion", answer);
  return call.args.request;
}

describe("the request", () => {
  test("defaults: thirteen keys in order, nulls for what the form leaves empty", async () => {
    await withPage(async (p) => {
      await ready(p);
      const request = await start(p);
      assert.deepEqual(Object.keys(request), [
        "input_path", "output_path", "container", "hw", "vcodec", "acodec", "video_bitrate_kbps",
        "audio_bitrate_kbps", "rate_control", "pass_count", "framerate", "trim_start_seconds", "trim_end_seconds",
      ]);
      assert.deepEqual(request, {
        input_path: IN,
        output_path: OUT,
        container: "mp4",
        hw: "auto",
        vcodec: "h264",
        acodec: "copy",
        video_bitrate_kbps: 2500,
        audio_bitrate_kbps: null,
        rate_control: "vbr",
        pass_count: 1,
        framerate: null,
        trim_start_seconds: null,
        trim_end_seconds: null,
      });
    });
  });

  // [form changes, expected fields]
  const cases = [
    [{ rcmode: "cbr" }, { rate_control: "cbr", pass_count: 1 }],
    [{ passes: "2" }, { rate_control: "vbr", pass_count: 2 }],
    [{ passes: "2", rcmode: "cbr" }, { rate_control: "cbr", pass_count: 1 }],
    [{ acodec: "aac" }, { acodec: "aac", audio_bitrate_kbps: null }],
    [{ acodec: "aac", abitrate: "128" }, { audio_bitrate_kbps: 128 }],
    [{ acodec: "mp3", abitrate: " 0 " }, { audio_bitrate_kbps: null }],
    [{ vbitrate: "" }, { video_bitrate_kbps: null }],
    [{ vbitrate: "0" }, { video_bitrate_kbps: null }],
    [{ vbitrate: "-5" }, { video_bitrate_kbps: null }],
    [{ vbitrate: "abc" }, { video_bitrate_kbps: null }],
    [{ vbitrate: "2500k" }, { video_bitrate_kbps: 2500 }],
    [{ fps: "24000/1001" }, { framerate: "24000/1001" }],
    [{ fps: "60" }, { framerate: "60" }],
    [{ container: "webm", hw: "none", vcodec: "vp9" }, { container: "webm", hw: "none", vcodec: "vp9", output_path: "/m/in <1>_ZelvoConverted.webm" }],
  ];
  test("form values to request fields", async () => {
    await withPage(async (p) => {
      await ready(p);
      for (const [form, want] of cases) {
        await p.page.reload();
        await p.waitLoaded();
        await ready(p);
        for (const id of ["container", "hw", "vcodec", "acodec", "passes", "rcmode", "fps"]) {
          if (form[id]) await p.page.selectOption(`#${id}`, form[id]);
        }
        if ("vbitrate" in form) await p.page.fill("#vbitrate", form.vbitrate);
        if ("abitrate" in form) await p.page.fill("#abitrate", form.abitrate);
        const request = await start(p);
        for (const [key, value] of Object.entries(want)) assert.deepEqual(request[key], value, `${JSON.stringify(form)} ${key}`);
      }
    });
  });

  test("trim: unticked sends nulls even after a window was set; ticked sends both numbers", async () => {
    await withPage(async (p) => {
      await ready(p);
      await p.page.check("#trim-enable");
      let request = await start(p);
      assert.deepEqual([request.trim_start_seconds, request.trim_end_seconds], [0, 65.4]);
      await p.fire("conversion://error", "x");
      await p.page.evaluate(() => {
        document.getElementById("trim-start").value = "10";
        document.getElementById("trim-end").value = "20.3";
      });
      request = await start(p);
      assert.deepEqual([request.trim_start_seconds, request.trim_end_seconds], [10, 20.3]);
      await p.fire("conversion://error", "x");
      await p.page.uncheck("#trim-enable");
      request = await start(p);
      assert.deepEqual([request.trim_start_seconds, request.trim_end_seconds], [null, null]);
      await p.fire("conversion://error", "x");
      // Ticked but disabled for want of a duration still counts; the new
      // input starts from a fresh window, as a first input does.
      await p.page.check("#trim-enable");
      await p.chooseInput("/m/other.mp4", { duration_seconds: null, size_bytes: null, bitrate_bps: null });
      assert.equal(await p.page.locator("#trim-enable").isDisabled(), true);
      request = await start(p);
      assert.deepEqual([request.trim_start_seconds, request.trim_end_seconds], [0, 0]);
    });
  });

  test("Enter in a bitrate field submits like Avvia", async () => {
    await withPage(async (p) => {
      await ready(p);
      await p.page.selectOption("#acodec", "aac");
      for (const id of ["#vbitrate", "#abitrate"]) {
        await p.page.focus(id);
        await p.page.keyboard.press("Enter");
        await p.answer("start_conversion", null);
        await p.fire("conversion://error", "stop");
      }
      assert.equal((await p.calls("start_conversion")).length, 2);
    });
  });
});

// Names may end in blanks and hold line feeds or carriage returns: the
// request carries the paths exactly as the dialogs and the drop gave them,
// while the fields and the log show line feeds and carriage returns as ␊ and
// ␍ (a text field drops them from its value).
describe("paths sent exactly as chosen", () => {
  const cases = [
    { via: "dialog", input: "/v/vacanze.mp4 ", suggested: "/v/vacanze_ZelvoConverted.mp4", output: "/v/uscita.mkv " },
    {
      via: "drop",
      input: "/v/riga\nnuova.mp4",
      suggested: "/v/riga\nnuova_ZelvoConverted.mp4",
      output: "/v/fine\r\nriga.mkv",
    },
    { via: "dialog", input: "/v/ spazi \n", suggested: "/v/ spazi_ZelvoConverted.mp4", output: "/v/\tuscita\n" },
  ];
  for (const { via, input, suggested, output } of cases) {
    test(`${JSON.stringify(input)} by ${via}, output ${JSON.stringify(output)}`, async () => {
      await withPage(async (p) => {
        if (via === "dialog") {
          await p.page.click("#btn-input");
          await p.answer("dialog.open", input);
        } else {
          await p.fire("zelvo://file-drop", { paths: [input], position: { x: 1, y: 1 } });
        }
        assert.deepEqual((await p.waitForCall("probe_media")).args, { inputPath: input });
        await p.answer("probe_media", { duration_seconds: 10, size_bytes: null, bitrate_bps: null });
        assert.equal(await p.value("#input-path"), shown(input));
        assert.equal(await p.value("#output-path"), shown(suggested));
        assert.equal(await p.page.locator("#trim-preview").getAttribute("src"), env.server.url + "/asset/" + encodeURIComponent(input));

        let request = await start(p);
        assert.deepEqual([request.input_path, request.output_path], [input, suggested]);
        await p.fire("conversion://error", "x");

        await p.page.click("#btn-output");
        assert.equal((await p.waitForCall("dialog.save")).args.defaultPath, suggested);
        await p.answer("dialog.save", output);
        assert.equal(await p.value("#output-path"), shown(output));
        request = await start(p);
        assert.deepEqual([request.input_path, request.output_path], [input, output]);

        const lines = await p.logLines();
        assert.equal(lines.filter((l) => l === "[ui] Avvio conversione: " + shown(input)).length, 2, lines.join("\n"));
        if (via === "drop") assert.ok(lines.includes("[ui] File selezionato: " + shown(input)), lines.join("\n"));
      });
    });
  }
});

describe("start and cancel", () => {
  test("missing paths: one log line each, nothing sent", async () => {
    await withPage(async (p) => {
      await p.page.click("#btn-start");
      // An input, and no output until its probe has answered.
      await p.page.click("#btn-input");
      await p.answer("dialog.open", "/m/a.mp4");
      await p.waitForCall("probe_media");
      await p.page.click("#btn-start");
      await p.answer("probe_media", null);
      // A path of nothing but blanks counts as none.
      await p.chooseOutput("   ");
      await p.page.click("#btn-start");
      await p.settle();
      assert.deepEqual(await p.logLines(), [
        "[ui] Seleziona un file di input.",
        "[ui] Seleziona un percorso di output.",
        "[ui] Seleziona un percorso di output.",
      ]);
      assert.equal((await p.calls("start_conversion")).length, 0);
      assert.equal((await display(p)).chip, "Stato: Idle");
    });
  });

  test("a run: running display before the answer, events, done; a second press while running does nothing", async () => {
    await withPage(async (p) => {
      await ready(p);
      await p.page.click("#btn-start");
      await p.waitForCall("start_conversion");
      assert.deepEqual(await display(p), {
        chip: "Stato: In corso",
        start: ["Converto", ["btn-warning"], "bi bi-play-fill me-1", false],
        bar: [["bg-warning"], "0%", "0"],
        label: "0%",
        time: "0:00",
        speed: "-",
        cancel: false,
      });
      await p.page.click("#btn-start");
      await p.answer("start_conversion", null);
      assert.equal((await p.calls("start_conversion")).length, 1);

      await p.fire("conversion://log", "frame=  1 <ffmpeg> & co");
      await p.fire("conversion://log", { not: "text" });
      await p.fire("conversion://progress", { percent: 37.25, out_time_seconds: 61.9, speed: "1.5x" });
      let d = await display(p);
      assert.deepEqual([d.bar[1], d.bar[2], d.label, d.time, d.speed], ["37.25%", "37.25", "37%", "1:01", "1.5x"]);
      await p.fire("conversion://progress", "50");
      await p.fire("conversion://progress", [1]);
      await p.fire("conversion://progress", { percent: 130, out_time_seconds: 62, speed: null });
      d = await display(p);
      assert.deepEqual([d.bar[1], d.label, d.time, d.speed], ["100%", "100%", "1:02", "-"]);
      // Values are shown as they come: the bar may move back.
      await p.fire("conversion://progress", { percent: 12.5, out_time_seconds: 63, speed: "" });
      d = await display(p);
      assert.deepEqual([d.bar[1], d.label, d.speed], ["12.5%", "13%", "-"]);
      await p.fire("conversion://progress", { percent: null, out_time_seconds: null });
      d = await display(p);
      assert.deepEqual([d.bar[1], d.label, d.time], ["0%", "0%", "0:00"]);

      await p.fire("conversion://done", "Conversione completata");
      assert.deepEqual(await display(p), {
        chip: "Stato: Convertito",
        start: ["Convertito", ["btn-success"], "bi bi-play-fill me-1", false],
        bar: [["bg-success"], "100%", "100"],
        label: "100%",
        time: "1:03",
        speed: "1.5x",
        cancel: true,
      });
      assert.deepEqual(await p.logLines(), [
        "[ui] probe_media: durata=1:05 size=- bitrate=-",
        `[ui] Avvio conversione: ${IN}`,
        "frame=  1 <ffmpeg> & co",
        "Conversione completata",
      ]);
      assert.equal(await p.page.locator("#log-shell *").count(), 0);
      // Done is not running: Avvia sends again.
      await start(p);
      assert.equal((await p.calls("start_conversion")).length, 2);
    });
  });

  test("a rejected start logs the reason and returns to idle; the same request can be resent", async () => {
    await withPage(async (p) => {
      await ready(p);
      await p.page.fill("#vbitrate", "4294967296");
      const first = await start(p, { err: "invalid args `request` for command `start_conversion`: invalid value: integer `4294967296`, expected u32" });
      const d = await display(p);
      assert.deepEqual([d.chip, d.start[0], d.start[1], d.bar[0], d.label, d.cancel], ["Stato: Idle", "Avvia", ["btn-dark"], ["bg-dark"], "0%", true]);
      assert.deepEqual((await p.logLines()).slice(-1), [
        "[ui] Errore avvio: invalid args `request` for command `start_conversion`: invalid value: integer `4294967296`, expected u32",
      ]);
      const second = await start(p, { err: "again" });
      assert.deepEqual(second, first);
    });
  });

  test("cancel: success and rejection lines; neither changes the display; the error event ends the run", async () => {
    await withPage(async (p) => {
      await ready(p);
      await start(p);
      await p.fire("conversion://progress", { percent: 42, out_time_seconds: 20, speed: "3x" });
      await p.page.click("#btn-cancel");
      assert.deepEqual((await p.waitForCall("cancel_conversion")).args, {});
      await p.answer("cancel_conversion", null);
      await p.page.click("#btn-cancel");
      await p.reject("cancel_conversion", "lock conversion state");
      let d = await display(p);
      assert.deepEqual([d.chip, d.cancel, d.label], ["Stato: In corso", false, "42%"]);
      await p.fire("conversion://error", "ffmpeg non più disponibile (probabile annullamento)");
      d = await display(p);
      assert.deepEqual(d, {
        chip: "Stato: Idle",
        start: ["Avvia", ["btn-dark"], "bi bi-play-fill me-1", false],
        bar: [["bg-dark"], "42%", "42"],
        label: "42%",
        time: "0:20",
        speed: "3x",
        cancel: true,
      });
      assert.deepEqual((await p.logLines()).slice(-3), [
        "[ui] Annullamento richiesto.",
        "[ui] Errore annullamento: lock conversion state",
        "ffmpeg non più disponibile (probabile annullamento)",
      ]);
    });
  });

  test("events are handled the same way in any state", async () => {
    await withPage(async (p) => {
      await p.fire("conversion://done", "Conversione completata");
      let d = await display(p);
      assert.deepEqual([d.chip, d.label, d.time, d.speed], ["Stato: Convertito", "100%", "0:00", "-"]);
      await p.fire("conversion://error", "boom");
      d = await display(p);
      assert.deepEqual([d.chip, d.bar[0], d.label], ["Stato: Idle", ["bg-dark"], "100%"]);
      assert.deepEqual(await p.logLines(), ["Conversione completata", "boom"]);
    });
  });

  test("Pulisci empties the log at any time; later lines append to the empty pane", async () => {
    await withPage(async (p) => {
      await ready(p);
      await start(p);
      await p.fire("conversion://log", "line 1");
      await p.openSection("log-collapse");
      await p.page.click("#btn-clear-log");
      assert.equal(await p.log(), "");
      await p.fire("conversion://log", "line 2");
      assert.deepEqual(await p.logLines(), ["line 2"]);
      // A new conversion does not clear it.
      await p.fire("conversion://error", "stop");
      await start(p);
      assert.deepEqual(await p.logLines(), ["line 2", "stop", `[ui] Avvio conversione: ${IN}`]);
    });
  });

  test("the log pane follows its end", async () => {
    await withPage(async (p) => {
      await p.openSection("log-collapse");
      for (let i = 0; i < 60; i++) await p.fire("conversion://log", "riga " + i);
      const atEnd = await p.page.evaluate(() => {
        const log = document.getElementById("log-shell");
        return log.scrollHeight - log.scrollTop - log.clientHeight < 2;
      });
      assert.equal(atEnd, true);
    });
  });
});
