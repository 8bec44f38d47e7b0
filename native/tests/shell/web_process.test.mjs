// The web process lost during a conversion (a crash in a media decoder can
// do it; here it is killed): the page is loaded again, and the conversion
// that nobody could see or stop any longer has ended with its ffmpeg, no
// later pass in its place. The reloaded page starts idle and converts anew.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { alive, buildDir, descendants, freePort, openSession, processes, runInPage, sleep, waitFor } from './window_helpers.mjs';

const program = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const screenshotDir = path.join(buildDir, 'screenshots');

let tmp, browser, webdriver, driverUrl, driver;

// The driver ends its session when the page's process is lost, so the
// program is started here, open to remote automation, and the driver
// attaches to it: a new session reaches the same window after the loss.
before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-webprocess-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
  const log = fs.openSync(path.join(screenshotDir, 'web-process-test.log'), 'w');
  const inspector = await freePort();
  browser = spawn(program, [], { stdio: ['ignore', log, log],
    env: { ...process.env, GSETTINGS_BACKEND: 'memory', WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` } });
  const port = await freePort();
  webdriver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspector}`],
    { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  driverUrl = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${driverUrl}/status`)).ok);
  await attach();
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  webdriver?.kill();
  browser?.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// The driver drops a lost page's session a moment after its commands start
// failing, and takes one session at a time: a refused session is tried again.
async function attach() {
  driver = await waitFor('a session', () => openSession(driverUrl, {}));
  await waitFor('the bridge', async () => driver.executeScript('return !!window.zelvo'));
}

const inPage = (body, ...args) => runInPage(driver, body, ...args);

const convert = (input, output, passes) => inPage(`
  window.__events = [];
  for (const kind of ['progress', 'done', 'error'])
    await window.zelvo.listen('conversion://' + kind, (e) => { window.__events.push(kind); });
  return window.zelvo.invoke('start_conversion', { request: {
    input_path: a[0], output_path: a[1], container: 'mkv', hw: 'none', vcodec: 'hevc', acodec: 'copy',
    video_bitrate_kbps: 800, pass_count: a[2] } });`, input, output, passes);

test('a lost web process ends the running conversion before the page is loaded again', async () => {
  const long = path.join(tmp, 'lungo.mp4');
  const short = path.join(tmp, 'breve.mp4');
  for (const [file, seconds] of [[long, 120], [short, 2]]) {
    execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
      `testsrc=duration=${seconds}:size=640x480:rate=25`, '-c:v', 'libx264', '-preset', 'ultrafast', file]);
  }
  const encoding = () => processes().filter((p) => p.cmdline[0] === ffmpeg && p.cmdline.includes(long));

  assert.deepEqual(await convert(long, path.join(tmp, 'lungo.mkv'), 2), { ok: null });
  await waitFor('progress', () => driver.executeScript('return window.__events.includes("progress")'), 60000);
  const first = encoding().map((p) => p.pid);
  assert.equal(first.length, 1, 'the first pass runs');

  const web = descendants(browser.pid).filter((p) => /WebKitWebProcess$/.test(p.cmdline[0] || ''));
  assert.ok(web.length >= 1, 'a web process');
  for (const p of web) process.kill(p.pid, 'SIGKILL');
  await waitFor('the old session to end', async () => driver.getCurrentUrl().then(() => false, () => true));
  await driver.quit().catch(() => {});  // the driver may not have let it go yet

  // The page again, fresh, in the same program.
  await attach();
  assert.ok(alive(browser.pid));
  assert.equal(await driver.executeScript('return window.__events'), null);
  await waitFor('the first pass to end', () => first.every((p) => !alive(p)), 15000);
  await sleep(1500);  // nor does a second pass start in its place
  assert.deepEqual(encoding(), []);
  const idle = await waitFor('the idle page', async () => driver.executeScript(`
    const $ = (id) => document.getElementById(id);
    return $('chip-state').textContent === 'Stato: Idle' && [$('btn-start').disabled, $('btn-cancel').disabled];`));
  assert.deepEqual(idle, [false, true]);
  fs.writeFileSync(path.join(screenshotDir, 'web-process-reloaded.png'), await driver.takeScreenshot(), 'base64');

  // A conversion from the reloaded page runs to its end.
  const out = path.join(tmp, 'breve.mkv');
  assert.deepEqual(await convert(short, out, 1), { ok: null });
  const events = await waitFor('the end of the new run', async () => driver.executeScript(
    'return (window.__events.includes("done") || window.__events.includes("error")) && window.__events'), 120000);
  assert.equal(events.at(-1), 'done', JSON.stringify(events));
  assert.ok(fs.statSync(out).size > 0);
});
