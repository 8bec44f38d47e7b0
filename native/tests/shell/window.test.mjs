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
import { fileURLToPath, pathToFileURL } from 'node:url';

import { freePort, sleep, waitFor, windowsNamed, xdotool } from './window_helpers.mjs';

const require = createRequire(import.meta.url);
const { WebDriver, Capabilities, By, Key } = require('selenium-webdriver');
const { Executor, HttpClient } = require('selenium-webdriver/http');

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(process.env.ZELVO_BUILD_DIR || path.join(repo, 'build'));
const program = path.join(buildDir, 'zelvo-video-converter');
const automationProgram = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const commandHost = path.join(buildDir, 'zelvo-command-host');
const dragSource = path.join(buildDir, 'test-tools/zelvo-drag-source');
const screenshotDir = path.join(buildDir, 'screenshots');
const TITLE = 'Zelvo Video Converter';

let tmp, driver, webdriverProcess, mp4, jpeg, linkLog;

// Runs a script in the page and waits for its promise; rejections come back
// as {err} with the rejection value itself.
async function inPage(body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     (async (...a) => { ${body} })(...args).then(
       (ok) => done({ ok: ok === undefined ? null : ok }),
       (err) => done({ err, errType: typeof err }));`,
    ...args);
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

  const port = await freePort();
  // The driver's and the program's own diagnostics go to a log beside the screenshots.
  const log = fs.openSync(path.join(screenshotDir, 'shell-test.log'), 'w');
  webdriverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${url}/status`)).ok);
  const caps = new Capabilities({
    'webkitgtk:browserOptions': { binary: automationProgram, args: [`--link-log=${linkLog}`] },
  });
  driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
  await driver.manage().setTimeouts({ script: 60000 });
  await waitFor('the page', async () =>
    (await driver.executeScript('return document.readyState')) === 'complete');
  await sleep(500);  // let the page's start-up settle for the picture
  fs.writeFileSync(path.join(screenshotDir, 'shell-start.png'), await driver.takeScreenshot(), 'base64');
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  if (webdriverProcess) webdriverProcess.kill();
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
  assert.match(execFileSync('xprop', ['-id', ids[0], '_NET_WM_ICON'], { encoding: 'utf8' }), /Icon \(32 x 32\)/);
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

// The asset server hands out only what the user gave the program: the drop
// below gives it the clip and the frame that the next tests read.
test('files dropped on the window reach the page as the file-drop event', async () => {
  await driver.executeScript(`window.__drops = [];
    window.zelvo.listen('zelvo://file-drop', (p) => window.__drops.push(p));`);
  const source = spawn(dragSource, ['1150', '100', pathToFileURL(mp4).href, pathToFileURL(jpeg).href,
    'https://zelvo.example/not-a-file'], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve, reject) => {
      source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      source.once('exit', () => reject(new Error('the drag source ended early')));
    });
    const [id] = await waitFor('the drag source window', () => windowsNamed('zelvo drag source').length && windowsNamed('zelvo drag source'));
    const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
    const [main] = windowsNamed(TITLE);
    const m = Object.fromEntries(xdotool('getwindowgeometry', '--shell', main).split('\n').map((l) => l.split('=')));
    const sx = Number(g.X) + 60, sy = Number(g.Y) + 60;
    const tx = Number(m.X) + 600, ty = Number(m.Y) + 420;
    xdotool('mousemove', '--sync', String(sx), String(sy));
    await sleep(200);
    xdotool('mousedown', '1');
    for (let i = 1; i <= 12; ++i) {
      await sleep(80);
      xdotool('mousemove', String(Math.round(sx + ((tx - sx) * i) / 12)), String(Math.round(sy + ((ty - sy) * i) / 12)));
    }
    await sleep(300);
    xdotool('mousemove', String(tx), String(ty + 1));
    await sleep(300);
    xdotool('mouseup', '1');
    const drops = await waitFor('the drop event', async () => {
      const d = await driver.executeScript('return window.__drops');
      return d.length && d;
    });
    assert.equal(drops.length, 1);
    assert.deepEqual(drops[0].paths, [mp4, jpeg]);
    assert.ok(Math.abs(drops[0].position.x - 600) <= 2 && Math.abs(drops[0].position.y - 421) <= 2,
      JSON.stringify(drops[0].position));
    assert.equal(await driver.getCurrentUrl(), 'zelvo://app/index.html');
  } finally {
    source.kill();
  }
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
