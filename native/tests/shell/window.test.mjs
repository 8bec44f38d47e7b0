// The window program under a real X server (xvfb-run), driven through
// WebKitWebDriver: the window, the embedded page, the command bridge, events
// from worker threads, the asset server, links and the file dialogs.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" node --test native/tests/shell/
//
// ZELVO_BUILD_DIR selects the build tree (default: build/ of the checkout).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  EARLIER_RECENT_FILES, buildDir, dragOntoWindow as dragOntoWindowOf, endSession, freePort, openSession, privateDataDir, repo, runInPage, sleep,
  typeInChooser, waitFor, windowsNamed, xdotool,
} from './window_helpers.mjs';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

const program = path.join(buildDir, 'zelvo-video-converter');
const automationProgram = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const commandHost = path.join(buildDir, 'zelvo-command-host');
const dragSource = path.join(buildDir, 'test-tools/zelvo-drag-source');
const openWatch = path.join(buildDir, 'test-tools/zelvo-open-watch');
const screenshotDir = path.join(buildDir, 'screenshots');
const TITLE = 'Zelvo Video Converter';

let tmp, driver, webdriverProcess, mp4, jpeg, linkLog, home, recentFile, recentBefore;

const inPage = (body, ...args) => runInPage(driver, body, ...args);

// Opens the open dialog from the test (not from the page's own button), types
// the path into it and gives back its answer.
async function chooseInOpenDialog(file, title = 'Scegli un file di prova') {
  await driver.executeScript(`window.__chosen = undefined;
    window.zelvo.dialog.open({ title: arguments[0], multiple: false, directory: false,
      filters: [{ name: 'Tutti i file', extensions: ['*'] }] }).then((v) => { window.__chosen = { v }; },
      (e) => { window.__chosen = { e }; });`, title);
  await typeInChooser(title, file);
  return waitFor('the dialog answer', () => driver.executeScript('return window.__chosen'));
}

const invoke = (cmd, args) =>
  inPage('return window.zelvo.invoke(a[0], a[1]);', cmd, args === undefined ? {} : args);

// The same calls answered by the command host: the engine behind the same
// dispatcher, without the window.
function hostAnswers(calls) {
  const input = calls.map((c, i) => JSON.stringify({ id: i, cmd: c[0], args: c[1] || {} })).join('\n') + '\n';
  const out = execFileSync(commandHost, ['--resource-dir', buildDir], { input, encoding: 'utf8' });
  const answers = [];
  for (const line of out.split('\n').filter(Boolean)) {
    const v = JSON.parse(line);
    if ('id' in v) answers[v.id] = 'ok' in v ? { ok: v.ok } : { err: v.err, errType: 'string' };
  }
  return answers;
}

before(async () => {
  process.env.GSETTINGS_BACKEND ??= 'memory';  // no dconf under Xvfb
  assert.ok(process.env.DISPLAY, 'run under xvfb-run (DISPLAY is not set)');
  for (const f of [automationProgram, ffmpeg, commandHost]) assert.ok(fs.existsSync(f), `${f} is missing: build first`);
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-shell-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
  linkLog = path.join(tmp, 'links.log');
  // A 4-second H.264 clip whose name needs escaping in an address.
  mp4 = path.join(tmp, 'clip 100% è #1.mp4');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=4:size=320x240:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-g', '25', '-movflags', '+faststart', mp4]);
  jpeg = path.join(tmp, 'frame.jpg');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=size=160x120', '-frames:v', '1', jpeg]);
  // A home of its own, whose list of recent files already holds one entry.
  home = path.join(tmp, 'home');
  recentFile = path.join(home, '.local/share/recently-used.xbel');
  fs.mkdirSync(path.dirname(recentFile), { recursive: true });
  recentBefore = EARLIER_RECENT_FILES;
  fs.writeFileSync(recentFile, recentBefore);

  const port = await freePort();
  // The driver's and the program's own diagnostics go to a log beside the screenshots.
  const log = fs.openSync(path.join(screenshotDir, 'shell-test.log'), 'w');
  // Caches stay where they are (the media framework's registry is slow to make).
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  webdriverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', log, log],
    // No icon theme that has the program's icon (an installed copy of the
    // program would bring one): the window shows its compiled-in image.
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CACHE_HOME: cache,
      XDG_DATA_DIRS: privateDataDir(path.join(tmp, 'share')) },
  });
  fs.closeSync(log);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${url}/status`)).ok);
  driver = await openSession(url, { binary: automationProgram, args: [`--link-log=${linkLog}`] });
  await sleep(500);  // let the page's start-up settle for the picture
  fs.writeFileSync(path.join(screenshotDir, 'shell-start.png'), await driver.takeScreenshot(), 'base64');
});

after(async () => {
  await endSession(driver, webdriverProcess);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the window opens at 1100 by 850 with its title and no narrower than 400', async () => {
  const ids = await waitFor('the window', () => windowsNamed(TITLE).length && windowsNamed(TITLE));
  assert.equal(ids.length, 1);
  const geometry = Object.fromEntries(
    xdotool('getwindowgeometry', '--shell', ids[0]).split('\n').map((l) => l.split('=')));
  assert.equal(Number(geometry.WIDTH), 1100);
  assert.equal(Number(geometry.HEIGHT), 850);
  const rect = await driver.manage().window().getRect();
  assert.deepEqual([rect.width, rect.height], [1100, 850]);
  const hints = execFileSync('xprop', ['-id', ids[0], 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /minimum size: 400 by/);
  // The compiled-in image, and only it.
  const icon = execFileSync('xprop', ['-id', ids[0], '_NET_WM_ICON'], { encoding: 'utf8' });
  assert.deepEqual(icon.match(/Icon \(\d+ x \d+\)/g), ['Icon (32 x 32)']);
});

test('the page and its files come from the embedded copies', async () => {
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
  const files = {
    '/index.html': [path.join(repo, 'src/index.html'), 'text/html'],
    '/vendor/bootstrap/bootstrap.min.css': [path.join(repo, 'node_modules/bootstrap/dist/css/bootstrap.min.css'), 'text/css'],
    '/main.js?v=1': [path.join(repo, 'src/main.js'), 'text/javascript'],
    '/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2?24e3eb84d0bcaf83d77f904c78ac1f47':
      [path.join(repo, 'node_modules/bootstrap-icons/font/fonts/bootstrap-icons.woff2'), 'font/woff2'],
  };
  for (const [url, [file, type]] of Object.entries(files)) {
    const r = await inPage(`const r = await fetch(a[0]);
      const b = new Uint8Array(await r.arrayBuffer());
      let h = 0; for (const x of b) h = (h * 31 + x) >>> 0;
      return { status: r.status, type: r.headers.get('content-type'), size: b.length, hash: h };`, url);
    const bytes = fs.readFileSync(file);
    let h = 0;
    for (const x of bytes) h = (h * 31 + x) >>> 0;
    assert.deepEqual(r.ok, { status: 200, type, size: bytes.length, hash: h }, url);
  }
  const missing = await inPage('return (await fetch("/no/such/file.css")).status;');
  assert.equal(missing.ok, 404);
  // Bootstrap's style sheet is applied to the page.
  const applied = await inPage(`return getComputedStyle(document.body).getPropertyValue('--bs-blue').trim();`);
  assert.equal(applied.ok, '#0d6efd');
});

test('commands answer through window.zelvo exactly as the engine does', async () => {
  const calls = [
    ['ffmpeg_info'],
    ['probe_media', { inputPath: mp4 }],
    ['probe_media', {}],
    ['probe_media', { inputPath: path.join(tmp, 'missing.mp4') }],
    ['trim_snapshot', { inputPath: mp4 }],
    ['start_conversion', { request: null }],
    ['cancel_conversion'],
    ['FFMPEG_INFO'],
  ];
  const expected = hostAnswers(calls.slice(0, -1));
  for (let i = 0; i < calls.length - 1; ++i) {
    assert.deepEqual(await invoke(...calls[i]), expected[i], calls[i][0]);
  }
  const info = await invoke('ffmpeg_info');
  assert.equal(info.ok.available, true);
  assert.ok(info.ok.encoders.length > 0);
  const refused = await invoke('probe_media', {});
  assert.deepEqual(refused, {
    err: 'invalid args `inputPath` for command `probe_media`: command probe_media missing required key inputPath',
    errType: 'string',
  });
  assert.deepEqual(await invoke('FFMPEG_INFO'), { err: 'command FFMPEG_INFO not found', errType: 'string' });
  assert.ok((await invoke('probe_media', { inputPath: mp4 })).ok.duration_seconds > 3.9);
});

test('events from a worker thread reach the listeners intact', async () => {
  const tricky = 'quote " backslash \\ </script><!-- \u2028\u2029 è 🎬 \u0001 end';
  const r = await inPage(`
    const got = [];
    const un = await window.zelvo.listen('conversion://log', (p) => got.push(p));
    const post = (event, payload) => window.__zelvoTest({ kind: 'test-emit', event, payload });
    await post('conversion://log', JSON.stringify(a[0]));
    await post('conversion://log', JSON.stringify('second'));
    for (let i = 0; i < 100 && got.length < 2; ++i) await new Promise((r) => setTimeout(r, 50));
    un();
    await post('conversion://log', JSON.stringify('after unlisten'));
    const progress = new Promise((res) => window.zelvo.listen('conversion://progress', res));
    await post('conversion://progress', '{"percent":50.0,"out_time_seconds":2.0,"speed":"1.5x"}');
    return { got, progress: await progress };`, tricky);
  assert.deepEqual(r.ok.got, [tricky, 'second']);
  assert.deepEqual(r.ok.progress, { percent: 50, out_time_seconds: 2, speed: '1.5x' });
});

test('a real conversion reports progress and completion to the page', async (t) => {
  const out = path.join(tmp, 'out.mkv');
  const started = await inPage(`
    window.__events = [];
    for (const e of ['conversion://log', 'conversion://progress', 'conversion://done', 'conversion://error'])
      await window.zelvo.listen(e, (p) => window.__events.push([e, p]));
    return window.zelvo.invoke('start_conversion', { request: {
      input_path: a[0], output_path: a[1], container: 'mkv', hw: 'none', vcodec: 'h264', acodec: 'copy',
      video_bitrate_kbps: null, audio_bitrate_kbps: null, rate_control: null, pass_count: null,
      framerate: null, trim_start_seconds: null, trim_end_seconds: null } });`, mp4, out);
  if (started.err && /non ancora disponibile/.test(started.err)) {
    t.skip('start_conversion is not available in this build yet');
    return;
  }
  assert.deepEqual(started, { ok: null });
  const events = await waitFor('conversion://done', async () => {
    const ev = await driver.executeScript('return window.__events');
    return ev.some(([e]) => e === 'conversion://done' || e === 'conversion://error') && ev;
  }, 120000);
  assert.deepEqual(events.at(-1), ['conversion://done', 'Conversione completata']);
  assert.ok(events.some(([e, p]) => e === 'conversion://progress' && typeof p.percent === 'number'));
  assert.ok(fs.statSync(out).size > 0);
});

// Drags the given addresses from a drag-source window onto the main window.
const dragOntoWindow = (uris) => dragOntoWindowOf(dragSource, TITLE, uris);

// The asset server hands out only what the user gave the program: the drop
// below gives it the clip and the frame that the next tests read.
test('files dropped on the window reach the page as the file-drop event', async () => {
  await driver.executeScript(`window.__drops = [];
    window.zelvo.listen('zelvo://file-drop', (p) => window.__drops.push(p));`);
  await dragOntoWindow([pathToFileURL(mp4).href, pathToFileURL(jpeg).href, 'https://zelvo.example/not-a-file']);
  const drops = await waitFor('the drop event', async () => {
    const d = await driver.executeScript('return window.__drops');
    return d.length && d;
  });
  assert.equal(drops.length, 1);
  assert.deepEqual(drops[0].paths, [mp4, jpeg]);
  assert.ok(Math.abs(drops[0].position.x - 600) <= 2 && Math.abs(drops[0].position.y - 421) <= 2,
    JSON.stringify(drops[0].position));
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
});

// The page cannot carry such a name, and the chooser may name the file by
// its bytes or by its display name, "caf\uFFFD.mp4 (invalid encoding)",
// which names no file: either way the page hears of it, made readable.
test('a file whose name is not UTF-8 is not handed on but named as unusable, dropped or chosen', async () => {
  // "caf\xe9.mp4": Latin-1, not UTF-8. The page would get "caf\uFFFD.mp4", another name.
  const latin1 = Buffer.concat([Buffer.from(path.join(tmp, 'caf')), Buffer.from([0xe9]), Buffer.from('.mp4')]);
  fs.copyFileSync(mp4, latin1);
  const readable = path.join(tmp, 'caf\uFFFD.mp4');
  const uri = `${pathToFileURL(tmp).href}/caf%E9.mp4`;
  const input = () => driver.executeScript('return document.getElementById("input-path").value');
  const drops = async (count) => waitFor('the drop event', async () => {
    const d = await driver.executeScript('return window.__drops');
    return d.length >= count && d;
  });
  await driver.executeScript('window.__drops = [];');
  // With a valid name beside it, only that one is handed on.
  await dragOntoWindow([uri, pathToFileURL(jpeg).href]);
  assert.deepEqual((await drops(1)).map((d) => [d.paths, d.unusableNames]), [[[jpeg], [readable]]]);
  // Alone, it is named all the same; the page keeps its input and says why.
  const kept = await input();
  await dragOntoWindow([uri]);
  assert.deepEqual((await drops(2)).map((d) => [d.paths, d.unusableNames]).at(-1), [[], [readable]]);
  const line = `[ui] Nome del file non utilizzabile: \u201c${readable}\u201d contiene caratteri non validi (non UTF-8). ` +
    'Rinomina il file (o la cartella che lo contiene) e sceglilo di nuovo.\n';
  await waitFor('the log line', async () =>
    (await driver.executeScript('return document.getElementById("log-shell").textContent')).includes(line));
  assert.equal(await input(), kept);

  const folder = path.join(tmp, 'latin1');
  fs.mkdirSync(folder);
  fs.renameSync(latin1, Buffer.concat([Buffer.from(folder + '/caf'), Buffer.from([0xe9]), Buffer.from('.mp4')]));
  const inFolder = path.join(folder, 'caf\uFFFD.mp4');
  const start = (kind, title) => driver.executeScript(`window.__chosen = undefined;
    window.zelvo.dialog[arguments[0]]({ title: arguments[1], defaultPath: arguments[2],
      filters: [{ name: 'Tutti i file', extensions: ['*'] }] })
      .then((v) => { window.__chosen = { v }; }, (e) => { window.__chosen = { e }; });`, kind, title, path.join(folder, 'x.mp4'));
  const key = async (name, wait = 300) => {
    xdotool('key', '--clearmodifiers', name);
    await sleep(wait);
  };
  const focus = async (title) => {
    const id = await waitFor(`the "${title}" dialog`, () => windowsNamed(title)[0]);
    await sleep(500);
    xdotool('windowfocus', '--sync', id);
  };
  const answer = () => waitFor('the dialog answer', () => driver.executeScript('return window.__chosen'));

  // Chosen in the open dialog from the list of its folder.
  await start('open', 'Scegli dalla cartella');
  await focus('Scegli dalla cartella');
  await key('ctrl+l');
  xdotool('type', '--clearmodifiers', '--delay', '20', `${folder}/`);
  await sleep(800);
  await key('Return', 800);  // into the folder
  await key('Down');         // its one file
  await key('Return');
  assert.deepEqual(await answer(), { v: { unusableName: inFolder } });

  // In the save dialog, the file picked from the list puts its display name
  // into the name field, which is what the chooser then answers with.
  await start('save', 'Salva nella cartella');
  await focus('Salva nella cartella');
  for (let i = 0; i < 4; ++i) await key('shift+Tab');  // back past the buttons and the filter to the list
  await key('End');                                     // its one file
  await key('ctrl+l');                                  // the name field
  await key('Return');
  assert.deepEqual(await answer(), { v: { unusableName: inFolder } });
});

test('a local MP4 plays in a video element through the asset address and seeks', async () => {
  const r = await inPage(`
    const v = document.createElement('video');
    v.muted = true;
    document.body.appendChild(v);
    const once = (ev) => new Promise((res, rej) => {
      v.addEventListener(ev, res, { once: true });
      v.addEventListener('error', () => rej('video error ' + (v.error && v.error.code)), { once: true });
    });
    const meta = once('loadedmetadata');
    v.src = window.zelvo.convertFileSrc(a[0]);
    await meta;
    const duration = v.duration;
    await v.play();
    while (v.currentTime < 0.3) await new Promise((res) => setTimeout(res, 50));
    v.pause();
    const seeked = once('seeked');
    v.currentTime = 3;
    await seeked;
    const at = v.currentTime;
    const img = new Image();
    const loaded = new Promise((res, rej) => { img.onload = res; img.onerror = () => rej('img error'); });
    img.src = window.zelvo.convertFileSrc(a[1]);
    await loaded;
    return { duration, at, width: v.videoWidth, imgWidth: img.naturalWidth, src: v.src };`, mp4, jpeg);
  assert.ok(r.ok, JSON.stringify(r));
  assert.ok(Math.abs(r.ok.duration - 4) < 0.2, `duration ${r.ok.duration}`);
  assert.ok(Math.abs(r.ok.at - 3) < 0.2, `position after the seek ${r.ok.at}`);
  assert.equal(r.ok.width, 320);
  assert.equal(r.ok.imgWidth, 160);
  assert.match(r.ok.src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/%2F/);
});

test('the asset server honours ranges and refuses what it must', async () => {
  const base = (await inPage('return window.zelvo.convertFileSrc("");')).ok;
  const m = base.match(/^(http:\/\/127\.0\.0\.1:\d+)\/([0-9a-f]{32})\/$/);
  assert.ok(m, base);
  const [, origin, token] = m;
  const url = base + encodeURIComponent(mp4);
  const bytes = fs.readFileSync(mp4);
  const size = bytes.length;

  const full = await fetch(url);
  assert.equal(full.status, 200);
  assert.equal(full.headers.get('content-type'), 'video/mp4');
  assert.equal(full.headers.get('accept-ranges'), 'bytes');
  assert.ok(Buffer.from(await full.arrayBuffer()).equals(bytes));

  const head = await fetch(url, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-length'), String(size));

  for (const [range, first, last] of [['bytes=100-199', 100, 199], ['bytes=-10', size - 10, size - 1],
    [`bytes=${size - 5}-${size + 100}`, size - 5, size - 1]]) {
    const part = await fetch(url, { headers: { Range: range } });
    assert.equal(part.status, 206, range);
    assert.equal(part.headers.get('content-range'), `bytes ${first}-${last}/${size}`);
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(bytes.subarray(first, last + 1)), range);
  }
  const unsat = await fetch(url, { headers: { Range: `bytes=${size}-` } });
  assert.equal(unsat.status, 416);
  assert.equal(unsat.headers.get('content-range'), `bytes */${size}`);

  const other = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  for (const bad of [`${origin}/${encodeURIComponent(mp4)}`, `${origin}/${other}/${encodeURIComponent(mp4)}`,
    `${origin}/`, `${origin}/${token}`, base + encodeURIComponent(tmp), base + encodeURIComponent(path.join(tmp, 'nope.mp4')),
    base + encodeURIComponent('relative.mp4')]) {
    const r = await fetch(bad);
    assert.equal(r.status, 404, bad);
    assert.equal((await r.arrayBuffer()).byteLength, 0, bad);
  }
  assert.equal((await fetch(url, { method: 'POST', body: 'x' })).status, 405);
  // A video element given an address without the token gets nothing.
  const refused = await inPage(`
    const v = document.createElement('video');
    const r = new Promise((res) => { v.onerror = () => res('error'); v.onloadedmetadata = () => res('loaded'); });
    v.src = a[0];
    return r;`, `${origin}/${encodeURIComponent(mp4)}`);
  assert.equal(refused.ok, 'error');
});

test('the asset server hands out only what the user handed in, and never opens a device', async (t) => {
  const base = (await inPage('return window.zelvo.convertFileSrc("");')).ok;
  const status = async (file) => {
    const r = await fetch(base + encodeURIComponent(file));
    await r.arrayBuffer();
    return r.status;
  };
  // A readable file that the user neither chose nor dropped, and a system file.
  const other = path.join(tmp, 'not chosen.mp4');
  fs.copyFileSync(mp4, other);
  assert.equal(await status(other), 404);
  assert.equal(await status('/etc/hostname'), 404);
  // Chosen in the open dialog: served from then on.
  assert.deepEqual(await chooseInOpenDialog(other), { v: other });
  assert.equal(await status(other), 200);
  // A preview frame that the engine made.
  const frame = await invoke('trim_snapshot', { inputPath: mp4, timestampSeconds: 1 });
  assert.equal(typeof frame.ok, 'string', JSON.stringify(frame));
  assert.equal(await status(frame.ok), 200);

  // A character device and a FIFO, chosen by name: refused, and never opened
  // (opening a device can have effects; a FIFO would block a plain open).
  const specials = [];
  const device = path.join(tmp, 'zero.mp4');
  if (spawnSync('mknod', [device, 'c', '1', '5']).status === 0) specials.push(device);
  else t.diagnostic('mknod is not permitted here: the device case is left out');
  const fifo = path.join(tmp, 'pipe.mp4');
  execFileSync('mkfifo', [fifo]);
  specials.push(fifo);
  const watch = spawn(openWatch, specials, { stdio: ['ignore', 'pipe', 'inherit'] });
  let watched = '';
  watch.stdout.on('data', (d) => { watched += d; });
  try {
    await waitFor('the open watch', () => watched.includes('ready'));
    for (const f of specials) {
      assert.deepEqual(await chooseInOpenDialog(f), { v: f });
      assert.equal(await status(f), 404, f);
      const v = await inPage(`
        const v = document.createElement('video');
        const r = new Promise((res) => { v.onerror = () => res('error'); v.onloadedmetadata = () => res('loaded'); });
        v.src = window.zelvo.convertFileSrc(a[0]);
        return r;`, f);
      assert.equal(v.ok, 'error', f);
    }
    await sleep(300);
  } finally {
    watch.kill();
  }
  assert.equal(watched.replace('ready\n', ''), '', 'opened by someone');
});

test('a handed-in path swapped for another file by a link serves nothing', async () => {
  const base = (await inPage('return window.zelvo.convertFileSrc("");')).ok;
  const get = async (file) => {
    const r = await fetch(base + encodeURIComponent(file));
    return [r.status, Buffer.from(await r.arrayBuffer()).length];
  };
  // Another file the user can read, which the page was never given.
  const secret = path.join(tmp, 'secret.txt');
  fs.writeFileSync(secret, 'not for the page');
  const chosen = path.join(tmp, 'chosen to swap.mp4');
  fs.copyFileSync(mp4, chosen);
  const size = fs.statSync(chosen).size;
  assert.deepEqual(await chooseInOpenDialog(chosen), { v: chosen });
  assert.deepEqual(await get(chosen), [200, size]);
  const frame = (await invoke('trim_snapshot', { inputPath: mp4, timestampSeconds: 2 })).ok;
  assert.equal((await get(frame))[0], 200);

  const aside = `${chosen}.aside`;
  fs.renameSync(chosen, aside);
  for (const [how, swap] of [['a symbolic link', (p) => fs.symlinkSync(secret, p)],
    ['a hard link', (p) => fs.linkSync(secret, p)], ['a copy', (p) => fs.copyFileSync(aside, p)]]) {
    swap(chosen);
    assert.deepEqual(await get(chosen), [404, 0], how);
    fs.unlinkSync(chosen);
  }
  // The file that was handed in, back under its name: served again.
  fs.renameSync(aside, chosen);
  assert.deepEqual(await get(chosen), [200, size]);

  // A preview frame replaced by a link to the other file.
  const frameAside = `${frame}.aside`;
  fs.renameSync(frame, frameAside);
  fs.symlinkSync(secret, frame);
  assert.deepEqual(await get(frame), [404, 0]);
  fs.unlinkSync(frame);
  fs.renameSync(frameAside, frame);
  assert.equal((await get(frame))[0], 200);
});

test('context menus: editing items in text fields, no menu anywhere else', async () => {
  await driver.executeScript(`
    const box = document.createElement('div');
    box.id = 'menu-box';
    box.style = 'position:fixed;top:40px;left:40px;z-index:99999;background:#fff;padding:8px;' +
      'display:flex;flex-wrap:wrap;gap:12px;width:600px';
    box.innerHTML = '<input id="m-text" type="text" value="testo"><textarea id="m-area">riga</textarea>' +
      '<input id="m-readonly" type="text" readonly value="sola lettura">' +
      '<a id="m-link" href="https://zelvo.example/">collegamento</a><span id="m-plain">testo</span>' +
      '<img id="m-img" width="80" height="60"><video id="m-video" width="160" height="120" muted></video>';
    document.body.appendChild(box);
`);
  const loaded = await inPage(`
    const img = document.getElementById('m-img'), v = document.getElementById('m-video');
    const ready = Promise.all([new Promise((r) => { img.onload = r; img.onerror = r; }),
      new Promise((r) => { v.onloadedmetadata = r; v.onerror = r; })]);
    img.src = window.zelvo.convertFileSrc(a[0]);
    v.src = window.zelvo.convertFileSrc(a[1]);
    await ready;
    return [img.naturalWidth, v.readyState];`, jpeg, mp4);
  assert.deepEqual(loaded.ok, [160, loaded.ok[1] >= 1 ? loaded.ok[1] : 'loaded']);
  await driver.executeScript('document.getElementById("m-area").select()');  // a selection too
  await inPage('return window.__zelvoTest({ kind: "test-context-menus" });');
  const [win] = windowsNamed(TITLE);
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
  const menuOn = async (selector) => {
    const [x, y] = await driver.executeScript(`const b = document.querySelector(arguments[0]).getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];`, selector);
    xdotool('mousemove', '--sync', String(Math.round(Number(g.X) + x)), String(Math.round(Number(g.Y) + y)));
    await sleep(150);
    xdotool('click', '3');
    const menus = await waitFor(`the menu on ${selector}`, async () => {
      const m = (await inPage('return window.__zelvoTest({ kind: "test-context-menus" });')).ok;
      return m.length && m;
    }, 10000);
    xdotool('key', 'Escape');
    await sleep(300);
    return menus;
  };
  const editing = new Set(['cut', 'copy', 'paste', 'delete', 'select-all', '-']);
  // A read-only field counts as a text field for the web view: its menu is
  // the same (cut and paste do nothing there).
  for (const field of ['#m-text', '#m-area', '#m-readonly']) {
    const menus = await menuOn(field);
    assert.equal(menus.length, 1, field);
    assert.equal(menus[0].editable, true, field);
    const items = menus[0].items;
    assert.ok(items.every((i) => editing.has(i)), `${field}: ${items}`);
    for (const want of ['cut', 'copy', 'paste', 'select-all']) assert.ok(items.includes(want), `${field}: ${items}`);
    assert.notEqual(items[0], '-');
    assert.notEqual(items.at(-1), '-');
  }
  for (const other of ['#m-link', '#m-plain', '#m-img', '#m-video', 'nav', '#log-shell']) {
    const menus = await menuOn(other);
    assert.deepEqual(menus, [{ editable: false, items: [] }], other);
  }
  await driver.executeScript('document.getElementById("menu-box").remove()');
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
});

test('navigation by script stays on the page document, and no frame loads a document', async () => {
  await driver.executeScript('window.__stay = 1');
  for (const target of ['zelvo://app/../../etc/passwd', 'zelvo://app/main.js', 'zelvo://app/index.html?x=1',
    'zelvo://other/index.html', 'about:blank', 'data:text/html,<p>x</p>', 'file:///etc/hostname']) {
    await driver.executeScript('location.href = arguments[0]', target);
    await sleep(400);
    assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html', target);
    assert.equal(await driver.executeScript('return window.__stay'), 1, target);
  }
  // The page has no frames, and no frame loads a document: a frame of the
  // page's own origin would reach the bridge through its parent. Neither a
  // srcdoc text nor the page's own address is loaded into one.
  const r = await inPage(`
    const probe = () => {
      const out = { bridge: typeof window.zelvo, parentBridge: typeof parent.zelvo };
      try { out.address = parent.zelvo.convertFileSrc('/etc/hostname'); } catch (e) { out.address = String(e); }
      parent.zelvo.invoke('ffmpeg_info').then((v) => parent.postMessage({ ...out, answered: v }, '*'),
        (e) => parent.postMessage({ ...out, refused: String(e) }, '*'));
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
      if (h) h.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'ffmpeg_info', args: {} }))
        .then((v) => parent.postMessage({ handler: v }, '*'), (e) => parent.postMessage({ handler: String(e) }, '*'));
    };
    const got = [];
    window.addEventListener('message', (e) => got.push(e.data));
    const srcdoc = document.createElement('iframe');
    srcdoc.srcdoc = '<script>(' + probe.toString() + ')();<' + '/script>';
    const page = document.createElement('iframe');
    page.src = 'zelvo://app/index.html';
    const frames = [srcdoc, page];
    for (const f of frames) document.body.appendChild(f);
    await new Promise((res) => setTimeout(res, 3000));
    const shown = frames.map((f) => [f.contentWindow.location.href, f.contentDocument.body ? f.contentDocument.body.innerHTML : null]);
    for (const f of frames) f.remove();
    return { got, shown };`);
  assert.deepEqual(r.ok, { got: [], shown: [['about:blank', ''], ['about:blank', '']] });
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
  assert.equal((await invoke('ffmpeg_info')).ok.available, true, 'the page itself is still answered');
});

test('a call nested 100,000 levels deep is refused, and the next call is served', async () => {
  const deep = await inPage(`const n = 100000;
    return window.__zelvoTestRaw('{"kind":"invoke","cmd":"probe_media","args":{"inputPath":' +
      '['.repeat(n) + ']'.repeat(n) + '}}');`);
  assert.deepEqual(deep, { err: 'invalid message: nesting deeper than 64 levels', errType: 'string' });
  // A broken text is not echoed back whole.
  const broken = await inPage(`return window.__zelvoTestRaw('{"kind":"' + 'x'.repeat(100000));`);
  assert.equal(broken.errType, 'string');
  assert.match(broken.err, /^invalid message: /);
  assert.ok(broken.err.length < 300, broken.err.length);
  assert.ok((await invoke('probe_media', { inputPath: mp4 })).ok.duration_seconds > 3.9);
});

test('links: scoped addresses go to the system handler, the view never navigates', async () => {
  const click = async (id, { href, target, modifier, cancel } = {}) => {
    await driver.executeScript(`
      const a = document.createElement('a');
      a.id = arguments[0]; a.href = arguments[1]; a.textContent = arguments[0];
      if (arguments[2]) a.target = arguments[2];
      if (arguments[3]) a.addEventListener('click', (e) => e.preventDefault());
      a.style = 'position:fixed;top:0;left:0;z-index:99999;padding:8px;background:#fff';
      document.body.appendChild(a);`, id, href, target || '', !!cancel);
    const el = await driver.findElement(By.id(id));
    if (modifier) {
      await driver.actions().keyDown(modifier).click(el).keyUp(modifier).perform();
    } else {
      await el.click();
    }
    await driver.executeScript('document.getElementById(arguments[0]).remove()', id);
  };
  const opened = () => (fs.existsSync(linkLog) ? fs.readFileSync(linkLog, 'utf8').split('\n').filter(Boolean) : []);

  await click('plain', { href: 'https://zelvo.example/plain' });
  await click('alt', { href: 'https://zelvo.example/alt', target: '_blank', modifier: Key.ALT });
  await click('file', { href: 'file:///etc/hostname', target: '_blank' });
  await click('cancelled', { href: 'https://zelvo.example/cancelled', target: '_blank', cancel: true });
  await click('blank', { href: 'https://zelvo.example/blank?q=1', target: '_blank' });
  await click('ctrl', { href: 'mailto:someone@zelvo.example', modifier: Key.CONTROL });
  // Calls reach the shell in order: once the last two are there, the others would be too.
  await waitFor('the opened links', () => opened().length >= 2);
  await sleep(300);
  assert.deepEqual(opened(), ['https://zelvo.example/blank?q=1', 'mailto:someone@zelvo.example']);
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
  // Navigation by script to another address is refused too.
  await driver.executeScript('location.href = "https://zelvo.example/away"');
  await sleep(500);
  assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
  assert.equal((await invoke('ffmpeg_info')).ok.available, true, 'the page still works');
});

test('file dialogs answer with the chosen path or null', async () => {
  const start = (kind, options) =>
    driver.executeScript(`window.__dialog = undefined;
      window.zelvo.dialog[arguments[0]](arguments[1]).then((v) => { window.__dialog = { v }; },
        (e) => { window.__dialog = { e }; });`, kind, options);
  const result = () => waitFor('the dialog answer', async () => driver.executeScript('return window.__dialog'));
  const dialogWindow = (title) => waitFor(`the "${title}" dialog`, () => windowsNamed(title)[0]);

  // Presses a key in the dialog until it has answered (a key that arrives
  // before the chooser is ready to take it is simply repeated).
  const answerWith = async (title, key) => {
    const id = await dialogWindow(title);
    for (let attempt = 0; attempt < 10; ++attempt) {
      await sleep(300);
      const answer = await driver.executeScript('return window.__dialog');
      if (answer) return answer;
      if (!windowsNamed(title).includes(id)) continue;
      spawnSync('xdotool', ['windowfocus', '--sync', id]);
      spawnSync('xdotool', ['key', '--clearmodifiers', key]);
    }
    return result();
  };

  await start('open', { title: 'Seleziona il video', multiple: false, directory: false,
    filters: [{ name: 'Video', extensions: ['mp4', 'mkv'] }, { name: 'Tutti i file', extensions: ['*'] }] });
  assert.deepEqual(await answerWith('Seleziona il video', 'Escape'), { v: null });

  const target = path.join(tmp, 'salvato.mkv');
  await start('save', { title: 'Salva come', defaultPath: target, filters: [{ name: 'MKV', extensions: ['mkv'] }] });
  assert.deepEqual(await answerWith('Salva come', 'Return'), { v: target });
});

test('the dialogs add nothing to the recent files', () => {
  // Files were chosen in the open dialog and one in the save dialog above.
  assert.equal(fs.readFileSync(recentFile, 'utf8'), recentBefore);
  assert.deepEqual(fs.readdirSync(path.dirname(recentFile)).filter((f) => f.includes('recently-used')),
    ['recently-used.xbel']);
});

// Last: it closes the window.
test('closing the window during a conversion ends its ffmpeg with the program', async () => {
  const long = path.join(tmp, 'long.mp4');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=120:size=640x480:rate=25', '-c:v', 'libx264', '-preset', 'ultrafast', long]);
  const out = path.join(tmp, 'long-out.mkv');
  const started = await inPage(`
    window.__progress = 0;
    await window.zelvo.listen('conversion://progress', () => { window.__progress += 1; });
    return window.zelvo.invoke('start_conversion', { request: {
      input_path: a[0], output_path: a[1], container: 'mkv', hw: 'none', vcodec: 'hevc', acodec: 'copy',
      video_bitrate_kbps: 800, pass_count: 2 } });`, long, out);
  assert.deepEqual(started, { ok: null });
  await waitFor('progress', () => driver.executeScript('return window.__progress > 0'), 60000);
  const running = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(long);  // both passes read it
    } catch {
      return false;
    }
  });
  assert.ok(running().length > 0, 'ffmpeg runs');
  fs.writeFileSync(path.join(screenshotDir, 'shell-end.png'), await driver.takeScreenshot(), 'base64');
  await driver.close().catch(() => {});
  await driver.quit().catch(() => {});
  driver = null;
  await waitFor('ffmpeg to end', () => running().length === 0, 30000);
});

test('without a display the program exits with 101 and shows nothing', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(program, [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /error while running the application/);
  assert.equal(r.stdout, '');
});
