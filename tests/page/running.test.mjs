// A conversion keeps its display while the form is prepared for the next one:
// a new input, output or container during a run updates the form only, "Avvia"
// sends nothing while the run goes on, and "Convertito" stands only beside the
// file the run wrote.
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

async function withPage(fn) {
  const p = await openPage(env);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

const IN = "/m/in <1>.mp4";
const IN_PROBE = { duration_seconds: 65.43, size_bytes: null, bitrate_bps: null };
const NEXT = "/m/prossimo\nfile.mov";
const NEXT_PROBE = { duration_seconds: 10, size_bytes: null, bitrate_bps: null };
const suggested = (input, ext) => input.replace(/\.[a-z0-9]+$/, "_ZelvoConverted." + ext);

// The status and progress displays, "Annulla" and the form for the next run.
function state(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      display: {
        chip: $("chip-state").textContent,
        start: [$("btn-start").textContent, [...$("btn-start").classList].filter((c) => /^btn-(dark|warning|success)$/.test(c)), $("btn-start").disabled],
        bar: [[...$("progress-bar").classList].filter((c) => /^bg-/.test(c)), $("progress-bar").style.width],
        progress: [$("progress-label").textContent, $("progress-time").textContent, $("progress-speed").textContent],
        cancelDisabled: $("btn-cancel").disabled,
      },
      form: {
        input: $("input-path").value,
        output: $("output-path").value,
        preview: $("trim-preview").getAttribute("src"),
        estimate: $("est-size").textContent,
        trim: [$("trim-start-label").textContent, $("trim-end-label").textContent, $("trim-end").max],
      },
    };
  });
}

const RUNNING = (progress) => ({
  chip: "Stato: In corso",
  start: ["Converto", ["btn-warning"], false],
  bar: [["bg-warning"], progress[0]],
  progress,
  cancelDisabled: false,
});

// Changes made while a run goes on. output: the output chosen before the run
// (else the suggestion); form: what the change shows in the form; lines: what
// it logs. A change that leaves the run's output on screen ends in
// "Convertito" as any run does.
const changes = [
  {
    name: "a container change",
    act: (p) => p.page.selectOption("#container", "mkv"),
    form: { output: shown(suggested(IN, "mkv")) },
  },
  {
    name: "a container change and back",
    act: async (p) => {
      await p.page.selectOption("#container", "mkv");
      await p.page.selectOption("#container", "mp4");
    },
    form: {},
    sameOutput: true,
  },
  {
    name: "an input from the open dialog",
    act: (p) => p.chooseInput(NEXT, NEXT_PROBE),
    form: "next",
    lines: ["[ui] probe_media: durata=0:10 size=- bitrate=-"],
  },
  {
    name: "a dropped input",
    act: async (p) => {
      await p.fire("zelvo://file-drop", { paths: [NEXT], position: { x: 5, y: 5 } });
      await p.answer("probe_media", NEXT_PROBE);
    },
    form: "next",
    lines: [`[ui] File selezionato: ${shown(NEXT)}`, "[ui] probe_media: durata=0:10 size=- bitrate=-"],
  },
  {
    name: "an output from the save dialog",
    output: "/m/uscita\r\nprima.mp4",
    act: (p) => p.chooseOutput("/m/altra uscita.mov"),
    form: { output: "/m/altra uscita.mov" },
  },
  {
    name: "nothing (Avvia alone)",
    act: async () => {},
    form: {},
    sameOutput: true,
  },
];

describe("changes during a run", () => {
  for (const change of changes) {
    for (const ending of ["done", "cancel"]) {
      test(`${change.name}, then Avvia, then ${ending}`, async () => {
        await withPage(async (p) => {
          await p.chooseInput(IN, IN_PROBE);
          if (change.output) await p.chooseOutput(change.output);
          const runOutput = change.output || suggested(IN, "mp4");
          await p.page.click("#btn-start");
          const first = (await p.waitForCall("start_conversion")).args.request;
          assert.equal(first.output_path, runOutput);
          await p.answer("start_conversion", null);
          await p.fire("conversion://progress", { percent: 40, out_time_seconds: 20, speed: "2x" });
          const before = await state(p);
          assert.deepEqual(before.display, RUNNING(["40%", "0:20", "2x"]));
          const linesBefore = await p.logLines();

          await change.act(p);
          const wantForm =
            change.form === "next"
              ? {
                  input: shown(NEXT),
                  output: shown(suggested(NEXT, "mp4")),
                  preview: env.server.url + "/asset/" + encodeURIComponent(NEXT),
                  estimate: "3.21 MB",
                  trim: ["0:00", "0:10", "10"],
                }
              : { ...before.form, ...change.form };
          let now = await state(p);
          assert.deepEqual(now.form, wantForm);
          assert.deepEqual(now.display, before.display);

          // Avvia sends nothing while the run goes on, and logs nothing.
          await p.page.click("#btn-start");
          await p.settle();
          assert.equal((await p.calls("start_conversion")).length, 1);
          assert.deepEqual(await p.logLines(), [...linesBefore, ...(change.lines || [])]);
          now = await state(p);
          assert.deepEqual(now.display, before.display);

          // The run's own events still move its display.
          await p.fire("conversion://progress", { percent: 70, out_time_seconds: 35, speed: "2.5x" });
          assert.deepEqual((await state(p)).display, RUNNING(["70%", "0:35", "2.5x"]));

          if (ending === "done") {
            await p.fire("conversion://done", "Conversione completata");
            now = await state(p);
            const lines = await p.logLines();
            if (change.sameOutput) {
              assert.deepEqual(now.display, {
                chip: "Stato: Convertito",
                start: ["Convertito", ["btn-success"], false],
                bar: [["bg-success"], "100%"],
                progress: ["100%", "0:35", "2.5x"],
                cancelDisabled: true,
              });
              assert.equal(lines.at(-1), "Conversione completata");
            } else {
              assert.deepEqual(now.display, {
                chip: "Stato: Idle",
                start: ["Avvia", ["btn-dark"], false],
                bar: [["bg-dark"], "100%"],
                progress: ["100%", "0:35", "2.5x"],
                cancelDisabled: true,
              });
              assert.deepEqual(lines.slice(-2), ["Conversione completata", `[ui] Conversione completata: ${shown(runOutput)}`]);
            }
          } else {
            await p.page.click("#btn-cancel");
            await p.answer("cancel_conversion", null);
            await p.fire("conversion://error", "ffmpeg non più disponibile (probabile annullamento)");
            now = await state(p);
            assert.deepEqual(now.display, {
              chip: "Stato: Idle",
              start: ["Avvia", ["btn-dark"], false],
              bar: [["bg-dark"], "70%"],
              progress: ["70%", "0:35", "2.5x"],
              cancelDisabled: true,
            });
            assert.deepEqual((await p.logLines()).slice(-2), [
              "[ui] Annullamento richiesto.",
              "ffmpeg non più disponibile (probabile annullamento)",
            ]);
          }
          assert.deepEqual(now.form, wantForm);

          // The next Avvia starts the run the form was prepared for.
          await p.page.click("#btn-start");
          const second = (await p.waitForCall("start_conversion", 2)).args.request;
          assert.equal(shown(second.input_path), wantForm.input);
          assert.equal(shown(second.output_path), wantForm.output);
          assert.deepEqual((await state(p)).display, RUNNING(["0%", "0:00", "-"]));
          assert.deepEqual(await p.pageErrors(), []);
        });
      });
    }
  }
});

describe("changes while the start is being answered", () => {
  test("a refusal still returns the display to idle with its reason; the change stays in the form", async () => {
    await withPage(async (p) => {
      await p.chooseInput(IN, IN_PROBE);
      await p.page.click("#btn-start");
      await p.waitForCall("start_conversion");
      await p.page.selectOption("#container", "webm");
      await p.fire("zelvo://file-drop", { paths: [NEXT], position: { x: 5, y: 5 } });
      await p.answer("probe_media", NEXT_PROBE);
      assert.deepEqual((await state(p)).display, RUNNING(["0%", "0:00", "-"]));
      await p.reject("start_conversion", "Conversione già in corso");
      const now = await state(p);
      assert.deepEqual(now.display, {
        chip: "Stato: Idle",
        start: ["Avvia", ["btn-dark"], false],
        bar: [["bg-dark"], "0%"],
        progress: ["0%", "0:00", "-"],
        cancelDisabled: true,
      });
      assert.deepEqual([now.form.input, now.form.output], [shown(NEXT), shown(suggested(NEXT, "webm"))]);
      assert.equal((await p.logLines()).at(-1), "[ui] Errore avvio: Conversione già in corso");
      // A done event that no run of this page awaits is shown as it comes.
      await p.fire("conversion://done", "Conversione completata");
      assert.equal((await state(p)).display.chip, "Stato: Convertito");
    });
  });

  test("an accepted start keeps its display; the run's done names the file it wrote", async () => {
    await withPage(async (p) => {
      await p.chooseInput(IN, IN_PROBE);
      await p.page.click("#btn-start");
      await p.waitForCall("start_conversion");
      await p.chooseOutput("/m/dopo.mkv");
      await p.answer("start_conversion", null);
      assert.deepEqual((await state(p)).display, RUNNING(["0%", "0:00", "-"]));
      await p.fire("conversion://done", "Conversione completata");
      assert.equal((await state(p)).display.chip, "Stato: Idle");
      assert.equal((await p.logLines()).at(-1), `[ui] Conversione completata: ${suggested(IN, "mp4")}`);
      // Once the run has ended, changes reset the display again.
      await p.fire("conversion://progress", { percent: 10, out_time_seconds: 1, speed: "1x" });
      await p.chooseOutput("/m/ancora.mkv");
      assert.deepEqual((await state(p)).display.progress, ["0%", "0:00", "-"]);
    });
  });
});
