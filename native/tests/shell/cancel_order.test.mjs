// Ordering of a command's answer and the events after it, in one real window
// (the page, the engine and ffmpeg): each "Annulla" logs the page's own line
// for the answer of cancel_conversion before the engine's error event that
// the cancel causes. ZELVO_CANCEL_ROUNDS sets the number of runs (default 5);
// the outcome of every run goes to <build>/screenshots/cancel-figures.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, startSession, typeInChooser, waitFor } from './window_helpers.mjs';

const program = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const screenshotDir = path.join(buildDir, 'screenshots');
const ROUNDS = Number(process.env.ZELVO_CANCEL_ROUNDS || 5);
const ASKED = '[ui] Annullamento richiesto.';
const GONE = 'ffmpeg non più disponibile (probabile annullamento)';

let tmp, session;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-cancel-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
  session = await startSession({ binary: program, env: { GSETTINGS_BACKEND: 'memory' },
    log: path.join(screenshotDir, 'cancel-test.log') });
});

after(async () => {
  if (session) await session.quit();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const logText = () => session.driver.executeScript('return document.getElementById("log-shell").textContent');
const click = (id) => session.driver.executeScript(
  'const b = document.getElementById(arguments[0]); b.scrollIntoView({ block: "center" }); b.click();', id);

test(`${ROUNDS} cancels in one window each log the answer before the error event`, async () => {
  // Long enough that every run is still encoding when it is cancelled.
  const input = path.join(tmp, 'lungo.mp4');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=600:size=160x120:rate=10', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', input]);
  // Picked in the page's own open dialog, as a user does.
  await click('btn-input');
  await typeInChooser('Seleziona un video', input);
  await waitFor('the probe', async () => (await logText()).includes('[ui] probe_media: durata='), 60000);
  await session.driver.executeScript(`for (const [id, v] of [['vcodec', 'hevc'], ['hw', 'none']]) {
      const s = document.getElementById(id); s.value = v;
      s.dispatchEvent(new Event('input', { bubbles: true })); s.dispatchEvent(new Event('change', { bubbles: true })); }`);

  const rounds = [];
  for (let i = 0; i < ROUNDS; ++i) {
    const from = (await logText()).length;
    await click('btn-start');
    await waitFor(`run ${i + 1} encoding`, async () => {
      const s = await session.driver.executeScript(`return [document.getElementById('progress-time').textContent,
        document.getElementById('chip-state').textContent, document.getElementById('log-shell').textContent]`);
      if (s[2].slice(from).includes('[ui] Errore avvio')) throw new Error(s[2].slice(from));
      return s[1] === 'Stato: In corso' && s[0] !== '0:00';
    }, 120000);
    await click('btn-cancel');
    const text = await waitFor(`run ${i + 1} cancelled`, async () => {
      const t = (await logText()).slice(from);
      return t.includes(GONE) && t.includes(ASKED) && t;
    }, 60000);
    rounds.push({ run: i + 1, asked: text.indexOf(ASKED), gone: text.indexOf(GONE) });
    await waitFor('the idle state', async () =>
      (await session.driver.executeScript('return document.getElementById("chip-state").textContent')) === 'Stato: Idle');
  }
  const inOrder = rounds.filter((r) => r.asked < r.gone).length;
  fs.writeFileSync(path.join(screenshotDir, 'cancel-figures.json'), JSON.stringify({ rounds, inOrder }, null, 2));
  assert.deepEqual(rounds.filter((r) => r.asked > r.gone), [], `${inOrder} of ${ROUNDS} in order`);
});
