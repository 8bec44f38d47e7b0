// Page start, ffmpeg information, input by dialog and by drop, the probe, the
// output path rules, the linked controls and the size estimate.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FFMPEG_OK, launch, openPage, shown, unusableLine } from "./harness.mjs";

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

async function withPage(options, fn) {
  const p = await openPage(env, options);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

const IN = "/media/clips/film.mov";
const PROBE = { duration_seconds: 65.43, size_bytes: 8_000_000, bitrate_bps: 1_234_567 };

describe("page start and ffmpeg_info", () => {
  test("load order: ffmpeg_info first, then the display, then the five subscriptions in order", async () => {
    await withPage({ auto: { ffmpeg_info: null }, wait: false }, async (p) => {
      await p.waitForCall("ffmpeg_info");
      assert.deepEqual(await p.page.evaluate(() => window.__zelvoTest.listenOrder), []);
      // The form is wired before ffmpeg answers.
      await p.openSection("advanced-collapse");
      await p.page.selectOption("#rcmode", "cbr");
      assert.equal(await p.page.locator("#passes").isDisabled(), true);
      await p.answer("ffmpeg_info", FFMPEG_OK);
      await p.waitLoaded();
      assert.deepEqual(await p.page.evaluate(() => window.__zelvoTest.listenOrder), [
        "zelvo://file-drop",
        "conversion://log",
        "conversion://progress",
        "conversion://done",
        "conversion://error",
      ]);
      assert.equal(await p.text("#chip-state"), "Stato: Idle");
      assert.equal(await p.text("#est-size"), "-");
      assert.deepEqual(await p.logLines(), []);
    });
  });

  const hwCases = [
    {
      name: "only h264_nvenc: NVENC stays, a selected qsv falls back to auto",
      reply: { ...FFMPEG_OK, encoders: ["libx264", "h264_nvenc"] },
      select: "qsv",
      chips: ["FFmpeg: 6.1-test", "HW: vaapi, vdpau"],
      disabled: ["qsv", "amf"],
      selected: "auto",
    },
    {
      name: "hevc encoders count too; a supported selection stays",
      reply: { ...FFMPEG_OK, encoders: ["hevc_qsv", "hevc_amf"] },
      select: "amf",
      chips: ["FFmpeg: 6.1-test", "HW: vaapi, vdpau"],
      disabled: ["nvenc"],
      selected: "amf",
    },
    {
      name: "names must match exactly; empty version and lists",
      reply: { available: true, version: "", hwaccels: [], encoders: ["H264_NVENC", "h264_qsv_x"] },
      select: "none",
      chips: ["FFmpeg: OK", "HW: nessuna"],
      disabled: ["nvenc", "qsv", "amf"],
      selected: "none",
    },
    {
      name: "absent version and lists",
      reply: { available: true, version: null },
      select: "nvenc",
      chips: ["FFmpeg: OK", "HW: nessuna"],
      disabled: ["nvenc", "qsv", "amf"],
      selected: "auto",
    },
    {
      name: "ffmpeg not available: nothing is disabled",
      reply: { available: false, version: null, hwaccels: [], encoders: [] },
      select: "qsv",
      chips: ["FFmpeg: non trovato", "HW: -"],
      disabled: [],
      selected: "qsv",
    },
    {
      name: "no result at all",
      reply: null,
      select: "auto",
      chips: ["FFmpeg: non trovato", "HW: -"],
      disabled: [],
      selected: "auto",
    },
  ];
  for (const c of hwCases) {
    test(`hardware options: ${c.name}`, async () => {
      await withPage({ auto: { ffmpeg_info: null }, wait: false }, async (p) => {
        await p.waitForCall("ffmpeg_info");
        await p.page.selectOption("#hw", c.select);
        await p.answer("ffmpeg_info", c.reply);
        await p.waitLoaded();
        const state = await p.page.evaluate(() => ({
          chips: [document.getElementById("chip-ffmpeg").textContent, document.getElementById("chip-hw").textContent],
          disabled: [...document.querySelectorAll("#hw option")].filter((o) => o.disabled).map((o) => o.value),
          selected: document.getElementById("hw").value,
        }));
        assert.deepEqual(state, { chips: c.chips, disabled: c.disabled, selected: c.selected });
        assert.deepEqual(await p.logLines(), []);
      });
    });
  }

  test("a rejected ffmpeg_info: error chips, one log line, the page goes on", async () => {
    await withPage({ auto: { ffmpeg_info: { err: "Impossibile avviare <ffmpeg>" } } }, async (p) => {
      assert.equal(await p.text("#chip-ffmpeg"), "FFmpeg: errore");
      assert.equal(await p.text("#chip-hw"), "HW: -");
      assert.deepEqual(await p.logLines(), ["[ui] ffmpeg_info fallito: Impossibile avviare <ffmpeg>"]);
      assert.equal(await p.page.locator("#hw option:disabled").count(), 0);
    });
  });

  test("the window cancels the web view's own drag-over and drop handling", async () => {
    await withPage({}, async (p) => {
      const prevented = await p.page.evaluate(() =>
        ["dragover", "drop"].map((type) => {
          const e = new DragEvent(type, { bubbles: true, cancelable: true });
          document.body.dispatchEvent(e);
          return e.defaultPrevented;
        }),
      );
      assert.deepEqual(prevented, [true, true]);
    });
  });
});

describe("input", () => {
  test("open dialog: options, probe, log line, preview, output suggestion, estimate, status reset", async () => {
    await withPage({}, async (p) => {
      await p.fire("conversion://progress", { percent: 40, out_time_seconds: 30, speed: "2x" });
      await p.page.evaluate(() => document.getElementById("chip-state").textContent);
      await p.page.click("#btn-input");
      const dialog = await p.waitForCall("dialog.open");
      assert.deepEqual(dialog.args, {
        title: "Seleziona un video",
        multiple: false,
        directory: false,
        filters: [
          { name: "Video", extensions: ["mp4", "mkv", "mov", "avi", "webm", "m4v", "wmv"] },
          { name: "Tutti i file", extensions: ["*"] },
        ],
      });
      await p.answer("dialog.open", IN);
      const probe = await p.waitForCall("probe_media");
      assert.deepEqual(probe.args, { inputPath: IN });
      assert.equal(await p.value("#input-path"), IN);
      assert.equal(await p.text("#est-size"), "Analisi...");
      // The preview and the output wait for the probe.
      assert.equal(await p.page.locator("#trim-preview").getAttribute("src"), null);
      assert.equal(await p.value("#output-path"), "");
      await p.answer("probe_media", PROBE);
      assert.deepEqual(await p.logLines(), ["[ui] probe_media: durata=1:05 size=7.63 MB bitrate=1235 kb/s"]);
      assert.equal(await p.value("#output-path"), "/media/clips/film_ZelvoConverted.mp4");
      const src = await p.page.locator("#trim-preview").getAttribute("src");
      assert.equal(src, env.server.url + "/asset/" + encodeURIComponent(IN));
      assert.equal(await p.text("#trim-end-label"), "1:05");
      // copy, 2500 kbit/s, source 1235 kbit/s: the larger of the two over 65.43 s.
      assert.equal(await p.text("#est-size"), "19.5 MB");
      assert.equal(await p.text("#progress-label"), "0%");
      assert.equal(await p.text("#progress-speed"), "-");
    });
  });

  test("cancelled or failing open dialog changes nothing", async () => {
    await withPage({}, async (p) => {
      for (const answer of [null, 42, { path: "/x" }, { unusableName: 5 }]) {
        await p.page.click("#btn-input");
        await p.answer("dialog.open", answer);
      }
      await p.page.click("#btn-input");
      await p.reject("dialog.open", "dialog broken");
      assert.equal((await p.calls("probe_media")).length, 0);
      assert.equal(await p.value("#input-path"), "");
      assert.deepEqual(await p.logLines(), []);
    });
  });

  const probeLines = [
    [{ duration_seconds: null, size_bytes: 10, bitrate_bps: null }, "[ui] probe_media: durata non disponibile (duration_seconds=null)", "N/D"],
    [{ duration_seconds: 0, size_bytes: null, bitrate_bps: null }, "[ui] probe_media: durata non disponibile (duration_seconds=0)", "N/D"],
    [{ duration_seconds: 3725.9, size_bytes: null, bitrate_bps: 0 }, "[ui] probe_media: durata=62:05 size=- bitrate=-", null],
    [{ duration_seconds: 10, size_bytes: 1536, bitrate_bps: 1500 }, "[ui] probe_media: durata=0:10 size=1.50 KB bitrate=2 kb/s", null],
    [{ duration_seconds: 10, size_bytes: 1536, bitrate_bps: 1499 }, "[ui] probe_media: durata=0:10 size=1.50 KB bitrate=1 kb/s", null],
  ];
  for (const [reply, line, est] of probeLines) {
    test(`probe log line: ${line}`, async () => {
      await withPage({}, async (p) => {
        await p.chooseInput(IN, reply);
        assert.deepEqual(await p.logLines(), [line]);
        if (est) assert.equal(await p.text("#est-size"), est);
      });
    });
  }

  test("probe failures: rejection logs, a non-object result does not; both show N/D", async () => {
    await withPage({}, async (p) => {
      await p.chooseInput(IN, { err: "ffmpeg non trovato" });
      assert.deepEqual(await p.logLines(), ["[ui] probe_media fallito: ffmpeg non trovato"]);
      assert.equal(await p.text("#est-size"), "N/D");
      // The preview and output still follow the input.
      assert.equal(await p.value("#output-path"), "/media/clips/film_ZelvoConverted.mp4");
      assert.notEqual(await p.page.locator("#trim-preview").getAttribute("src"), null);
      for (const bad of ["text", 5, [1, 2]]) {
        await p.chooseInput(IN, bad);
        assert.equal(await p.text("#est-size"), "N/D");
      }
      assert.equal((await p.logLines()).length, 1);
    });
  });

  test("drop: first path only, logged, suggestion and preview at once, probe not awaited", async () => {
    await withPage({}, async (p) => {
      for (const payload of ["x", null, { paths: [] }, { paths: "/a.mp4" }, { paths: [""] }, { paths: [7] }, { position: { x: 1, y: 2 } }]) {
        await p.fire("zelvo://file-drop", payload);
      }
      assert.equal((await p.calls("probe_media")).length, 0);
      assert.deepEqual(await p.logLines(), []);

      await p.fire("conversion://progress", { percent: 50, out_time_seconds: 5, speed: "1x" });
      await p.fire("zelvo://file-drop", { paths: ["/d/a <b>.avi", "/d/second.mp4"], position: { x: 10, y: 20 } });
      assert.deepEqual((await p.waitForCall("probe_media")).args, { inputPath: "/d/a <b>.avi" });
      assert.equal(await p.value("#input-path"), "/d/a <b>.avi");
      assert.deepEqual(await p.logLines(), ["[ui] File selezionato: /d/a <b>.avi"]);
      assert.equal(await p.value("#output-path"), "/d/a <b>_ZelvoConverted.mp4");
      assert.match(await p.page.locator("#trim-preview").getAttribute("src"), /\/asset\/%2Fd%2Fa%20%3Cb%3E\.avi$/);
      assert.equal(await p.text("#est-size"), "Analisi...");
      assert.equal(await p.text("#progress-label"), "0%");
      assert.equal(await p.text("#trim-end-label"), "-");
      await p.answer("probe_media", { duration_seconds: 60, size_bytes: null, bitrate_bps: null });
      assert.equal(await p.text("#trim-end-label"), "1:00");
      assert.equal(await p.text("#est-size"), "19.3 MB");
      assert.equal((await p.calls("probe_media")).length, 1);
    });
  });

  test("only the latest probe counts", async () => {
    await withPage({}, async (p) => {
      await p.fire("zelvo://file-drop", { paths: ["/d/first.mp4"] });
      await p.fire("zelvo://file-drop", { paths: ["/d/second.mp4"] });
      await p.answer("probe_media", { duration_seconds: 999, size_bytes: null, bitrate_bps: null });
      // The older answer changes neither the state, the log nor the trim.
      assert.equal(await p.text("#est-size"), "Analisi...");
      assert.equal(await p.text("#trim-end-label"), "-");
      await p.reject("probe_media", "second failed");
      assert.deepEqual(await p.logLines(), [
        "[ui] File selezionato: /d/first.mp4",
        "[ui] File selezionato: /d/second.mp4",
        "[ui] probe_media fallito: second failed",
      ]);
      assert.equal(await p.text("#est-size"), "N/D");

      // An open-dialog input overtaken by a drop leaves the page to the drop.
      await p.page.click("#btn-input");
      await p.answer("dialog.open", "/d/dialog.mp4");
      await p.waitForCall("probe_media", 3);
      await p.fire("zelvo://file-drop", { paths: ["/d/dropped.mp4"] });
      await p.answer("probe_media", { duration_seconds: 30, size_bytes: null, bitrate_bps: null });
      await p.answer("probe_media", { duration_seconds: 60, size_bytes: null, bitrate_bps: null });
      assert.equal(await p.value("#input-path"), "/d/dropped.mp4");
      assert.match(await p.page.locator("#trim-preview").getAttribute("src"), /dropped\.mp4$/);
      assert.equal(await p.value("#output-path"), "/d/dropped_ZelvoConverted.mp4");
      assert.equal(await p.text("#trim-end-label"), "1:00");
    });
  });
});

describe("output path", () => {
  test("suggestion replaces only suggested or empty outputs; the save dialog's path stays", async () => {
    await withPage({}, async (p) => {
      await p.page.selectOption("#container", "mkv");
      await p.chooseInput("C:\\clips\\a.b.mov", PROBE);
      assert.equal(await p.value("#output-path"), "C:\\clips\\a.b_ZelvoConverted.mkv");
      await p.chooseInput("C:\\clips\\other.mp4", PROBE);
      assert.equal(await p.value("#output-path"), "C:\\clips\\other_ZelvoConverted.mkv");

      await p.page.click("#btn-output");
      const save = await p.waitForCall("dialog.save");
      assert.deepEqual(save.args, {
        title: "Salva output",
        defaultPath: "C:\\clips\\other_ZelvoConverted.mkv",
        filters: [{ name: "MKV", extensions: ["mkv"] }],
      });
      await p.fire("conversion://progress", { percent: 70, out_time_seconds: 5, speed: "1x" });
      await p.answer("dialog.save", "/out/mine.avi");
      assert.equal(await p.value("#output-path"), "/out/mine.avi");
      assert.equal(await p.text("#progress-label"), "0%");
      assert.equal(await p.text("#chip-state"), "Stato: Idle");

      await p.chooseInput("/clips/third.mp4", PROBE);
      assert.equal(await p.value("#output-path"), "/out/mine.avi");

      // The default ignores what the field holds; cancel and failure change nothing.
      await p.page.click("#btn-output");
      assert.equal((await p.waitForCall("dialog.save", 2)).args.defaultPath, "/clips/third_ZelvoConverted.mkv");
      await p.answer("dialog.save", null);
      await p.page.click("#btn-output");
      await p.reject("dialog.save", "broken");
      assert.equal(await p.value("#output-path"), "/out/mine.avi");
    });
  });

  test("save dialog without input defaults to output.<container>", async () => {
    await withPage({}, async (p) => {
      await p.page.selectOption("#container", "webm");
      await p.page.click("#btn-output");
      const save = await p.waitForCall("dialog.save");
      assert.equal(save.args.defaultPath, "output.webm");
      assert.deepEqual(save.args.filters, [{ name: "WEBM", extensions: ["webm"] }]);
    });
  });

  // The extension is replaced at the very end of the exact path; a path
  // ending in a blank or a line feed has none there and stays as it is.
  const containerCases = [
    ["C:\\out\\film.mp4", "mkv", "C:\\out\\film.mkv"],
    ["C:\\out\\film", "mkv", "C:\\out\\film"],
    ["C:\\out\\film.mp4.bak", "mkv", "C:\\out\\film.mp4.mkv"],
    ["/o/a.b/c", "mov", "/o/a.b/c"],
    ["/o/clip.MP4", "webm", "/o/clip.webm"],
    ["/o/clip.tar-gz", "mov", "/o/clip.tar-gz"],
    ["/o/vacanze.mp4 ", "mkv", "/o/vacanze.mp4 "],
    ["/o/clip.mp4\n", "mkv", "/o/clip.mp4\n"],
    ["/o/riga\nnuova .mp4", "mov", "/o/riga\nnuova .mov"],
  ];
  test("container change replaces the extension at the very end", async () => {
    await withPage({}, async (p) => {
      // Empty output: nothing.
      await p.page.selectOption("#container", "mov");
      assert.equal(await p.value("#output-path"), "");
      await p.chooseInput(IN, PROBE);
      for (const [path, container, want] of containerCases) {
        await p.page.selectOption("#container", "mp4");
        await p.chooseOutput(path);
        await p.page.selectOption("#container", container);
        assert.equal(await p.value("#output-path"), shown(want), path);
        // What is sent is the path itself.
        const count = (await p.calls("start_conversion")).length;
        await p.page.click("#btn-start");
        assert.equal((await p.waitForCall("start_conversion", count + 1)).args.request.output_path, want, path);
        await p.answer("start_conversion", null);
        await p.fire("conversion://error", "x");
      }
      // The change resets the status but not progress or estimate.
      await p.chooseOutput("/o/x.mov");
      await p.fire("conversion://progress", { percent: 30, out_time_seconds: 5, speed: "1x" });
      await p.fire("conversion://done", "Conversione completata");
      await p.page.selectOption("#container", "mp4");
      assert.equal(await p.value("#output-path"), "/o/x.mp4");
      assert.equal(await p.text("#chip-state"), "Stato: Idle");
      assert.equal(await p.text("#progress-label"), "100%");
    });
  });
});

// A file whose name is not UTF-8 cannot be carried by the page: the shell
// names it, made readable, as {unusableName} from a dialog or in a drop's
// unusableNames.
describe("names the page cannot carry", () => {
  const FILE = "/media/usb/caf\uFFFD.mp4";
  const FOLDER = "/media/usb/vecchia\ncartell\uFFFD/uscita.mp4";
  test("the open and the save dialog and a drop log one line each; the earlier choice stays", async () => {
    await withPage({}, async (p) => {
      await p.chooseInput(IN, PROBE);
      const output = "/media/clips/film_ZelvoConverted.mp4";
      await p.fire("conversion://progress", { percent: 40, out_time_seconds: 30, speed: "2x" });
      await p.fire("conversion://done", "Conversione completata");
      const before = await p.page.evaluate(() => document.getElementById("trim-preview").getAttribute("src"));

      await p.page.click("#btn-input");
      await p.answer("dialog.open", { unusableName: FILE });
      await p.page.click("#btn-output");
      await p.answer("dialog.save", { unusableName: FOLDER });
      // A drop of nothing else; a drop with a usable file takes that one.
      await p.fire("zelvo://file-drop", { paths: [], unusableNames: [FILE, "/x/b\uFFFD.mp4"], position: { x: 1, y: 1 } });
      assert.deepEqual((await p.logLines()).slice(1), [
        "Conversione completata",
        unusableLine(FILE),
        unusableLine(FOLDER),
        unusableLine(FILE),
      ]);
      assert.equal((await p.calls("probe_media")).length, 1);
      assert.deepEqual([await p.value("#input-path"), await p.value("#output-path")], [IN, output]);
      assert.equal(await p.page.evaluate(() => document.getElementById("trim-preview").getAttribute("src")), before);
      assert.deepEqual([await p.text("#chip-state"), await p.text("#progress-label"), await p.text("#progress-speed")], [
        "Stato: Convertito",
        "100%",
        "2x",
      ]);
      await p.page.click("#btn-start");
      const request = (await p.waitForCall("start_conversion")).args.request;
      assert.deepEqual([request.input_path, request.output_path], [IN, output]);
      await p.answer("start_conversion", null);

      await p.fire("zelvo://file-drop", { paths: ["/d/ok.mp4"], unusableNames: [FILE], position: { x: 1, y: 1 } });
      assert.equal(await p.value("#input-path"), "/d/ok.mp4");
      assert.equal((await p.logLines()).at(-1), "[ui] File selezionato: /d/ok.mp4");
    });
  });
});

describe("linked controls and estimate", () => {
  test("audio codec and rate control rules", async () => {
    await withPage({}, async (p) => {
      await p.openSection("advanced-collapse");
      await p.page.selectOption("#acodec", "aac");
      assert.equal(await p.page.locator("#abitrate").isEnabled(), true);
      await p.page.fill("#abitrate", "128");
      await p.page.selectOption("#acodec", "opus");
      assert.equal(await p.value("#abitrate"), "128");
      await p.page.selectOption("#acodec", "copy");
      assert.equal(await p.page.locator("#abitrate").isDisabled(), true);
      assert.equal(await p.value("#abitrate"), "");

      await p.page.selectOption("#passes", "2");
      await p.page.selectOption("#rcmode", "cbr");
      assert.equal(await p.value("#passes"), "1");
      assert.equal(await p.page.locator("#passes").isDisabled(), true);
      await p.page.selectOption("#rcmode", "vbr");
      assert.equal(await p.page.locator("#passes").isEnabled(), true);
      assert.equal(await p.value("#passes"), "1");
    });
  });

  // [probe, form, shown]
  const estimates = [
    [{ duration_seconds: 60 }, { acodec: "aac" }, "19.3 MB"],
    [{ duration_seconds: 60 }, { acodec: "mp3" }, "19.3 MB"],
    [{ duration_seconds: 60 }, { acodec: "opus" }, "19.0 MB"],
    [{ duration_seconds: 60 }, { acodec: "opus", abitrate: "96" }, "18.6 MB"],
    [{ duration_seconds: 60, bitrate_bps: 5_000_000 }, { acodec: "copy" }, "35.8 MB"],
    [{ duration_seconds: 60, bitrate_bps: 1_000_000 }, { acodec: "copy" }, "17.9 MB"],
    [{ duration_seconds: 60 }, { acodec: "copy" }, "19.3 MB"],
    [{ duration_seconds: 60, bitrate_bps: 5_000_000 }, { acodec: "copy", vbitrate: "" }, "35.8 MB"],
    [{ duration_seconds: 60, size_bytes: 30_000_000 }, { acodec: "copy", vbitrate: "" }, "28.6 MB"],
    [{ duration_seconds: 60, size_bytes: 30_000_000 }, { acodec: "copy", vbitrate: "2500k" }, "28.6 MB"],
    [{ duration_seconds: 60 }, { acodec: "aac", vbitrate: "" }, "N/D"],
    [{ duration_seconds: 60 }, { acodec: "aac", vbitrate: "0" }, "N/D"],
    [{ duration_seconds: 60 }, { acodec: "aac", vbitrate: "abc" }, "N/D"],
    [{ duration_seconds: 600 }, { acodec: "aac", trim: [10, 20] }, "3.21 MB"],
    [{ duration_seconds: 600 }, { acodec: "aac", trim: [20, 20] }, "193 MB"],
    [{ duration_seconds: 600 }, { acodec: "aac", trimUnticked: [10, 20] }, "193 MB"],
    [{ duration_seconds: 0.001 }, { acodec: "aac", vbitrate: "1" }, "24 B"],
  ];
  test("estimates", async () => {
    await withPage({}, async (p) => {
      await p.openSection("advanced-collapse");
      await p.openSection("trim-collapse");
      for (const [probe, form, shown] of estimates) {
        await p.chooseInput("/m/in.mp4", { duration_seconds: null, size_bytes: null, bitrate_bps: null, ...probe });
        if (await p.page.locator("#trim-enable").isChecked()) await p.page.uncheck("#trim-enable");
        await p.page.selectOption("#acodec", form.acodec);
        if (form.abitrate) await p.page.fill("#abitrate", form.abitrate);
        await p.page.fill("#vbitrate", form.vbitrate ?? "2500");
        const trim = form.trim || form.trimUnticked;
        if (trim) {
          await p.page.evaluate(([a, b]) => {
            document.getElementById("trim-start").value = String(a);
            document.getElementById("trim-end").value = String(b);
          }, trim);
          if (form.trim) await p.page.check("#trim-enable");
          else await p.page.selectOption("#fps", "25");
        }
        assert.equal(await p.text("#est-size"), shown, JSON.stringify([probe, form]));
      }
    });
  });

  test("estimate display: no input, loading, error until metadata", async () => {
    await withPage({}, async (p) => {
      await p.openSection("advanced-collapse");
      await p.page.fill("#vbitrate", "3000");
      assert.equal(await p.text("#est-size"), "-");
      await p.page.click("#btn-input");
      await p.answer("dialog.open", "/m/a.mp4");
      assert.equal(await p.text("#est-size"), "Analisi...");
      await p.reject("probe_media", "x");
      assert.equal(await p.text("#est-size"), "N/D");
      // container, hw and vcodec do not recompute it.
      await p.page.evaluate(() => (document.getElementById("est-size").textContent = "stale"));
      for (const [id, v] of [["#container", "mkv"], ["#hw", "none"], ["#vcodec", "vp9"]]) await p.page.selectOption(id, v);
      assert.equal(await p.text("#est-size"), "stale");
      await p.page.selectOption("#fps", "25");
      assert.equal(await p.text("#est-size"), "N/D");
    });
  });
});
