// The script's shared pieces: formats, parsers and path rules, run in the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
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

// Calls the named export of the page's own module instance on each case's arguments.
function run(fn, cases) {
  return p.page.evaluate(
    async ([name, list]) => {
      const m = await import("/main.js");
      return list.map((args) => m[name](...args.map((a) => (a === "__undefined__" ? undefined : a))));
    },
    [fn, cases.map((c) => c[0])],
  );
}

async function table(fn, cases) {
  const got = await run(fn, cases);
  cases.forEach(([args, want], i) => assert.deepEqual(got[i], want, `${fn}(${JSON.stringify(args)})`));
}

test("formatDurationSeconds", () =>
  table("formatDurationSeconds", [
    [[0], "0:00"],
    [[59.9], "0:59"],
    [[60], "1:00"],
    [[3725.9], "62:05"],
    [[-5], "0:00"],
    [["__undefined__"], "0:00"],
    [[null], "0:00"],
    [["abc"], "0:00"],
  ]));

test("formatBytes", () =>
  table("formatBytes", [
    [[0], "-"],
    [[null], "-"],
    [[-5], "-"],
    [["abc"], "-"],
    [[1023], "1023 B"],
    [["2048"], "2.00 KB"],
    [[1024], "1.00 KB"],
    [[1536], "1.50 KB"],
    [[1152], "1.13 KB"],
    [[10239], "10.00 KB"],
    [[10240], "10.0 KB"],
    [[102400], "100 KB"],
    [[1048576], "1.00 MB"],
    [[20190000], "19.3 MB"],
    [[5 * 1024 ** 5], "5120 TB"],
  ]));

test("parseOptionalInt / parseOptionalFloat / parseOptionalString", async () => {
  await table("parseOptionalInt", [
    [[""], null],
    [["   "], null],
    [["__undefined__"], null],
    [[null], null],
    [["2500"], 2500],
    [[" 2500k "], 2500],
    [["1.9"], 1],
    [["+7"], 7],
    [["0"], null],
    [["-3"], null],
    [["abc"], null],
    [[128], 128],
  ]);
  await table("parseOptionalFloat", [
    [[""], null],
    [["0"], 0],
    [[".5"], 0.5],
    [["12.5s"], 12.5],
    [["1e2"], 100],
    [["-0.1"], null],
    [["Infinity"], null],
    [["x"], null],
    [[" 65.4 "], 65.4],
  ]);
  await table("parseOptionalString", [
    [[""], null],
    [["  "], null],
    [["__undefined__"], null],
    [[" 24000/1001 "], "24000/1001"],
  ]);
});

test("splitPath / stripExtension", async () => {
  await table("splitPath", [
    [["C:\\clips\\a.b.mov"], { dir: "C:\\clips\\", base: "a.b.mov" }],
    [["/home/u/x/film.mkv"], { dir: "/home/u/x/", base: "film.mkv" }],
    [["C:/mixed\\dir/last.mp4"], { dir: "C:/mixed\\dir/", base: "last.mp4" }],
    [["film.mp4"], { dir: "", base: "film.mp4" }],
    [["__undefined__"], { dir: "", base: "" }],
  ]);
  await table("stripExtension", [
    [["a.b.mov"], "a.b"],
    [["film"], "film"],
    [[".hidden"], ".hidden"],
    [["..x"], "."],
  ]);
});

test("suggestedOutputPath", () =>
  table("suggestedOutputPath", [
    [["C:\\clips\\a.b.mov", "mkv"], "C:\\clips\\a.b_ZelvoConverted.mkv"],
    [["D:/film", "mp4"], "D:/film_ZelvoConverted.mp4"],
    [["/tmp/.hidden", "mov"], "/tmp/.hidden_ZelvoConverted.mov"],
    [["", "webm"], "output.webm"],
    [["   ", "webm"], "output.webm"],
    [["/v/a.mp4", ""], "/v/a_ZelvoConverted.mp4"],
    [["  /v/a.mp4  ", " mkv "], "/v/a_ZelvoConverted.mkv"],
  ]));

test("$ names the missing selector; appendLog writes text, never markup", async () => {
  const r = await p.page.evaluate(async () => {
    const m = await import("/main.js");
    let message = null;
    try {
      m.$("#nope");
    } catch (e) {
      message = e.message;
    }
    m.appendLog("<b>bold</b> & <img src=x onerror=alert(1)>");
    m.appendLog(42);
    // The lines reach the pane with the next frame.
    await new Promise((r) => requestAnimationFrame(r));
    const log = document.getElementById("log-shell");
    return { message, text: log.textContent, elements: log.children.length };
  });
  assert.equal(r.message, "Elemento non trovato: #nope");
  assert.equal(r.text, "<b>bold</b> & <img src=x onerror=alert(1)>\n42\n");
  assert.equal(r.elements, 0);
});
