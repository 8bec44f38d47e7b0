// The markup's ids, texts, options and initial states, and the style rules
// that the user can see (capitals, square corners, scrolling log, handles
// above the track, 16:9 preview, narrow layout).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, openPage } from "./harness.mjs";

let env;
let p;
before(async () => {
  env = await launch();
  p = await openPage(env);
});
after(async () => {
  await p?.close();
  await env?.close();
});

describe("markup", () => {
  test("document head and every vendor file load", async () => {
    const head = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]').content,
      links: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
      module: (() => {
        const s = document.querySelector('script[type="module"]');
        return { src: s.getAttribute("src"), defer: s.defer };
      })(),
      lastScript: document.body.lastElementChild.getAttribute("src"),
      iconFont: document.fonts.check('16px "bootstrap-icons"'),
    }));
    assert.deepEqual(head, {
      lang: "it",
      charset: "UTF-8",
      title: "Zelvo Video Converter",
      viewport: "width=device-width, initial-scale=1.0",
      links: ["vendor/bootstrap/bootstrap.min.css", "vendor/bootstrap-icons/bootstrap-icons.css", "styles.css"],
      module: { src: "main.js", defer: true },
      lastScript: "vendor/bootstrap/bootstrap.bundle.min.js",
      iconFont: true,
    });
    const requests = env.server.requests;
    for (const want of [
      "/vendor/bootstrap/bootstrap.min.css",
      "/vendor/bootstrap/bootstrap.bundle.min.js",
      "/vendor/bootstrap-icons/bootstrap-icons.css",
      "/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2",
      "/assets/img/ZelvoConverter.png",
    ]) {
      assert.ok(requests.includes(want), want);
    }
    const real = p.consoleErrors.filter((e) => !/favicon|404/.test(e));
    assert.deepEqual(real, []);
    assert.deepEqual(await p.pageErrors(), []);
    const logo = await p.page.evaluate(() => {
      const img = document.querySelector(".nav-logo");
      return { src: img.getAttribute("src"), alt: img.alt, loaded: img.naturalWidth > 0, height: img.getBoundingClientRect().height };
    });
    assert.deepEqual(logo, { src: "/assets/img/ZelvoConverter.png", alt: "Zelvo Video Converter", loaded: true, height: 34 });
  });

  test("brand link and navigation buttons", async () => {
    const nav = await p.page.evaluate(() => {
      const brand = document.querySelector(".navbar-brand");
      const buttons = [...document.querySelectorAll(".nav-actions button")];
      return {
        href: brand.getAttribute("href"),
        target: brand.target,
        title: brand.querySelector(".fw-bold").textContent,
        buttons: buttons.map((b) => [b.textContent, b.getAttribute("aria-label"), b.dataset.bsTarget]),
      };
    });
    assert.match(nav.href, /^https:\/\//);
    assert.equal(nav.target, "_blank");
    assert.equal(nav.title, "Zelvo Video Converter");
    assert.deepEqual(nav.buttons, [
      ["Help", null, "#help-modal"],
      ["I", "Informazioni", "#info-modal"],
    ]);
  });

  test("form controls: labels, options and initial state", async () => {
    const controls = await p.page.evaluate(() => {
      const out = {};
      for (const el of document.querySelectorAll("#convert-form input, #convert-form select")) {
        const label = document.querySelector(`label[for="${el.id}"]`);
        out[el.id] = {
          label: label ? label.textContent : null,
          value: el.value,
          disabled: el.disabled,
          readOnly: el.readOnly ?? false,
          placeholder: el.getAttribute("placeholder"),
          options: el.tagName === "SELECT" ? [...el.options].map((o) => `${o.value}=${o.textContent}${o.selected ? "*" : ""}`) : undefined,
        };
      }
      return out;
    });
    const sel = (label, options) => ({ label, options, disabled: false });
    const expected = {
      "input-path": { label: "Input", value: "", readOnly: true, placeholder: "Seleziona un file video..." },
      container: sel("Formato (contenitore)", ["mp4=MP4*", "mkv=MKV", "mov=MOV", "webm=WEBM"]),
      hw: sel("Accelerazione", ["auto=Auto*", "none=Nessuna", "nvenc=NVIDIA (NVENC)", "qsv=Intel (Quick Sync)", "amf=AMD (AMF)"]),
      vcodec: sel("Codec video", ["h264=H.264*", "hevc=H.265 / HEVC", "vp9=VP9", "av1=AV1"]),
      acodec: sel("Audio", ["copy=Copia (senza ricodifica)*", "aac=AAC", "opus=Opus", "mp3=MP3"]),
      vbitrate: { label: "Bitrate video (kbps)", value: "2500", placeholder: "es. 2500", disabled: false },
      rcmode: sel("Modalità bitrate", ["vbr=VBR*", "cbr=CBR"]),
      passes: sel("Passaggi", ["1=1 pass*", "2=2 pass"]),
      fps: sel("Framerate (fps)", [
        "=Originale*", "24000/1001=23.976", "24=24", "25=25", "30000/1001=29.97", "30=30", "50=50", "60000/1001=59.94", "60=60",
      ]),
      abitrate: { label: "Bitrate audio (kbps)", value: "", placeholder: "es. 192", disabled: true },
      "trim-enable": { label: "Abilita trim", value: "on", disabled: true },
      "trim-start": { label: null, value: "0" },
      "trim-end": { label: null, value: "0" },
      "output-path": { label: "Output", value: "", readOnly: true, placeholder: "Scegli dove salvare..." },
    };
    assert.deepEqual(Object.keys(controls), Object.keys(expected));
    for (const [id, want] of Object.entries(expected)) {
      for (const [key, v] of Object.entries(want)) assert.deepEqual(controls[id][key], v, `${id}.${key}`);
    }
    const attrs = await p.page.evaluate(() => ({
      numeric: ["vbitrate", "abitrate"].map((id) => document.getElementById(id).inputMode),
      ranges: ["trim-start", "trim-end"].map((id) => {
        const r = document.getElementById(id);
        return [r.type, r.min, r.getAttribute("max"), r.step];
      }),
      autocomplete: document.getElementById("convert-form").getAttribute("autocomplete"),
      buttons: ["btn-input", "btn-output", "btn-start", "btn-cancel", "btn-clear-log"].map((id) => {
        const b = document.getElementById(id);
        return [id, b.type, b.querySelector("i").className, b.textContent, b.disabled];
      }),
    }));
    assert.deepEqual(attrs.numeric, ["numeric", "numeric"]);
    assert.deepEqual(attrs.ranges, [
      ["range", "0", "0", "0.1"],
      ["range", "0", "0", "0.1"],
    ]);
    assert.equal(attrs.autocomplete, "off");
    assert.deepEqual(attrs.buttons, [
      ["btn-input", "button", "bi bi-folder2-open me-1", "Sfoglia", false],
      ["btn-output", "button", "bi bi-save2 me-1", "Salva come", false],
      ["btn-start", "submit", "bi bi-play-fill me-1", "Avvia", false],
      ["btn-cancel", "button", "bi bi-x-circle me-1", "Annulla", true],
      ["btn-clear-log", "button", "bi bi-trash3 me-1", "Pulisci", false],
    ]);
  });

  test("displays, sections and dialogs at load", async () => {
    const state = await p.page.evaluate(() => {
      const t = (id) => document.getElementById(id).textContent;
      const bar = document.getElementById("progress-bar");
      const pb = document.querySelector('[role="progressbar"]');
      return {
        texts: ["est-size", "trim-start-label", "trim-end-label", "progress-label", "progress-time", "progress-speed", "log-shell"].map(t),
        chips: ["chip-ffmpeg", "chip-hw", "chip-state"].map(t),
        bar: [bar.className, bar.style.width, pb.getAttribute("aria-label"), pb.getAttribute("aria-valuenow"), pb.getAttribute("aria-valuemin"), pb.getAttribute("aria-valuemax")],
        start: [document.getElementById("btn-start").className],
        sections: ["advanced-collapse", "trim-collapse", "log-collapse"].map((id) => [
          document.getElementById(id).classList.contains("show"),
          document.querySelector(`[data-bs-target="#${id}"]`).getAttribute("aria-expanded"),
          document.querySelector(`[data-bs-target="#${id}"]`).getAttribute("aria-controls"),
        ]),
        modals: ["help-modal", "info-modal"].map((id) => {
          const m = document.getElementById(id);
          return [m.className, m.getAttribute("tabindex"), m.getAttribute("aria-labelledby"), getComputedStyle(m).display, m.querySelector(".modal-title").textContent];
        }),
        help: [...document.querySelectorAll("#help-modal ol li")].map((li) => li.textContent),
        preview: [document.getElementById("trim-preview").controls, document.getElementById("trim-preview").playsInline, document.getElementById("trim-preview").getAttribute("src"), document.getElementById("trim-preview-img").style.display, document.getElementById("trim-preview-img").alt],
        handles: ["trim-handle-start", "trim-handle-end"].map((id) => {
          const h = document.getElementById(id);
          return [h.getAttribute("role"), h.tabIndex, h.style.opacity, h.style.pointerEvents];
        }),
      };
    });
    assert.deepEqual(state.texts, ["-", "-", "-", "0%", "0:00", "-", ""]);
    // ffmpeg_info has filled the first two chips by now; the state chip is as written.
    assert.equal(state.chips[2], "Stato: Idle");
    assert.deepEqual(state.bar, ["progress-bar bg-dark", "0%", "Conversione", "0", "0", "100"]);
    assert.deepEqual(state.start, ["btn btn-cta btn-dark"]);
    assert.deepEqual(state.sections, [
      [false, "false", "advanced-collapse"],
      [false, "false", "trim-collapse"],
      [false, "false", "log-collapse"],
    ]);
    assert.deepEqual(state.modals, [
      ["modal fade", "-1", "help-modal-title", "none", "Help"],
      ["modal fade", "-1", "info-modal-title", "none", "Info"],
    ]);
    assert.deepEqual(state.help, [
      "Seleziona il file di input con “Sfoglia”.",
      "Scegli formato e opzioni (codec, audio, accelerazione).",
      "Seleziona dove salvare con “Salva come”.",
      "Premi “Avvia”.",
      "Se serve, premi “Annulla” per interrompere.",
    ]);
    assert.deepEqual(state.preview, [false, true, null, "none", ""]);
    assert.deepEqual(state.handles, [
      ["slider", 0, "0.4", "none"],
      ["slider", 0, "0.4", "none"],
    ]);
  });

  test("markup before the script runs", async () => {
    // The raw document, as served, holds the initial chip texts.
    const html = await (await fetch(env.server.url + "/index.html")).text();
    for (const text of ['id="chip-ffmpeg" class="status-chip">FFmpeg: -<', 'id="chip-hw" class="status-chip">HW: -<']) {
      assert.ok(html.includes(text), text);
    }
  });
});

describe("styles", () => {
  test("variables, body font and square corners", async () => {
    const s = await p.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      const radius = (sel) => getComputedStyle(document.querySelector(sel)).borderTopLeftRadius + " " + getComputedStyle(document.querySelector(sel)).borderBottomRightRadius;
      return {
        vars: ["--bg-dark", "--bg-card", "--bg-muted", "--text-main", "--border-color", "--border-light"].map((v) => root.getPropertyValue(v).trim()),
        body: [body.backgroundColor, body.color, body.fontFamily.split(",")[0], body.fontFeatureSettings, body.fontSize],
        radii: ["#btn-input", "#input-path", "#container", "#btn-start", ".nav-actions .btn"].map(radius),
      };
    });
    assert.deepEqual(s.vars, ["#ffffff", "#ffffff", "#f8f9fa", "#212529", "#dee2e6", "#ced4da"]);
    assert.deepEqual(s.body, ["rgb(255, 255, 255)", "rgb(33, 37, 41)", "ui-monospace", '"zero"', "16.32px"]);
    for (const r of s.radii) assert.equal(r, "0px 0px");
  });

  test("capitals on the call-to-action buttons only", async () => {
    const cases = await p.page.evaluate(() =>
      ["#btn-start", "#btn-cancel", "#btn-clear-log", "#help-modal .modal-footer .btn", "#btn-input", "#btn-output", ".nav-actions .btn"].map((sel) => {
        const cs = getComputedStyle(document.querySelector(sel));
        return [sel, cs.textTransform];
      }),
    );
    assert.deepEqual(cases, [
      ["#btn-start", "uppercase"],
      ["#btn-cancel", "uppercase"],
      ["#btn-clear-log", "uppercase"],
      ["#help-modal .modal-footer .btn", "uppercase"],
      ["#btn-input", "none"],
      ["#btn-output", "none"],
      [".nav-actions .btn", "none"],
    ]);
  });

  test("the log pane scrolls inside itself and wraps long lines", async () => {
    await p.openSection("log-collapse");
    const box = await p.page.evaluate(() => {
      const log = document.getElementById("log-shell");
      const before = log.getBoundingClientRect().height;
      const pageWidth = document.documentElement.scrollWidth;
      log.textContent = Array.from({ length: 80 }, (_, i) => "riga " + i).join("\n") + "\n" + "x".repeat(5000) + "\n";
      const r = {
        empty: before,
        height: log.getBoundingClientRect().height,
        scrolls: log.scrollHeight > log.clientHeight,
        widened: document.documentElement.scrollWidth > pageWidth,
        overflowY: getComputedStyle(log).overflowY,
      };
      log.textContent = "";
      return r;
    });
    assert.equal(box.empty, 180);
    assert.equal(box.height, 260);
    assert.equal(box.scrolls, true);
    assert.equal(box.widened, false);
    assert.equal(box.overflowY, "auto");
  });

  test("the toggle's icon turns while its section is open", async () => {
    await p.openSection("log-collapse");
    await p.page.waitForFunction(() => getComputedStyle(document.querySelector('[data-bs-target="#log-collapse"] .bi')).transform !== "none");
    const t = await p.page.evaluate(() => getComputedStyle(document.querySelector('[data-bs-target="#log-collapse"] .bi')).transform);
    assert.match(t, /^matrix\(-1, .*-1, 0, 0\)$/);
  });

  test("trim: handles lie above the track, the range inputs take no presses, preview is 16:9", async () => {
    await p.openSection("trim-collapse");
    const r = await p.page.evaluate(() => {
      document.querySelector(".trim-range").scrollIntoView({ block: "center", behavior: "instant" });
      const track = document.querySelector(".trim-track").getBoundingClientRect();
      const range = document.querySelector(".trim-range").getBoundingClientRect();
      const handle = document.getElementById("trim-handle-start");
      handle.style.pointerEvents = "auto";
      const hb = handle.getBoundingClientRect();
      const atHandle = document.elementFromPoint(hb.left + hb.width / 2, hb.top + hb.height / 2).id;
      const atTrack = document.elementFromPoint(track.left + track.width / 2, track.top + track.height / 2);
      handle.style.pointerEvents = "none";
      const shell = document.getElementById("trim-preview-shell").getBoundingClientRect();
      const inputs = ["trim-start", "trim-end"].map((id) => {
        const cs = getComputedStyle(document.getElementById(id));
        return [cs.opacity, cs.pointerEvents, cs.position];
      });
      return {
        trackWidth: track.width === range.width,
        trackHeight: track.height,
        rangeHeight: range.height,
        handleSize: [hb.width, hb.height],
        handleCentre: Math.abs(hb.left + hb.width / 2 - track.left) < 0.6,
        atHandle,
        atTrack: atTrack.className || atTrack.id,
        ratio: shell.width / shell.height,
        inputs,
        selection: getComputedStyle(document.getElementById("trim-selection")).backgroundColor,
        cursor: getComputedStyle(handle).cursor,
      };
    });
    assert.equal(r.trackWidth, true);
    assert.equal(r.trackHeight, 8);
    assert.equal(r.rangeHeight, 36);
    assert.deepEqual(r.handleSize, [16, 16]);
    assert.equal(r.handleCentre, true);
    assert.equal(r.atHandle, "trim-handle-start");
    assert.equal(r.atTrack, "trim-track");
    assert.ok(Math.abs(r.ratio - 16 / 9) < 0.01, String(r.ratio));
    assert.deepEqual(r.inputs, [
      ["0", "none", "absolute"],
      ["0", "none", "absolute"],
    ]);
    assert.equal(r.selection, "rgba(255, 193, 7, 0.55)");
    assert.equal(r.cursor, "ew-resize");
  });

  test("below the medium breakpoint every form control takes the full width", async () => {
    await p.page.setViewportSize({ width: 500, height: 850 });
    await p.openSection("advanced-collapse");
    const widths = await p.page.evaluate(() => {
      const form = document.getElementById("convert-form");
      const full = (el) => Math.round(el.closest("[class*=col-]").getBoundingClientRect().width);
      return {
        form: Math.round(form.getBoundingClientRect().width),
        cols: ["container", "hw", "vcodec", "acodec"].map((id) => full(document.getElementById(id))),
      };
    });
    for (const w of widths.cols) assert.ok(Math.abs(w - widths.form) <= 8, `${w} vs ${widths.form}`);
    await p.page.setViewportSize({ width: 1100, height: 850 });
    const wide = await p.page.evaluate(() => Math.round(document.getElementById("container").getBoundingClientRect().width) < Math.round(document.getElementById("convert-form").getBoundingClientRect().width) / 2 + 8);
    assert.equal(wide, true);
  });

  test("the dialogs open and close through Bootstrap", async () => {
    await p.page.click(".nav-info-btn");
    await p.page.locator("#info-modal.show").waitFor();
    assert.equal(await p.page.locator("#info-modal .btn-close").getAttribute("aria-label"), "Chiudi");
    await p.page.click("#info-modal .modal-footer .btn");
    await p.page.locator("#info-modal").waitFor({ state: "hidden" });
    await p.page.click(".nav-actions .btn >> text=Help");
    await p.page.locator("#help-modal.show").waitFor();
    await p.page.click("#help-modal .btn-close");
    await p.page.locator("#help-modal").waitFor({ state: "hidden" });
  });
});
