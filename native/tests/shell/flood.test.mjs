// The asset server under a flood of idle connections, with the program held
// to 1024 open files (soft and hard, so that it cannot raise the limit): its
// answers, the commands' child processes and the listener after the flood.
// The timings are written to <build>/screenshots/flood-figures.json.
//
// Also here, since it needs an environment of its own: the window takes its
// icon from the icon theme when the theme has it. The session sees one icon
// theme, the test's own: its data folders and its home hold nothing else, so
// icons installed on the machine (the program's own package puts its icon in
// /usr/share/icons at other sizes) or in the user's home do not count.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildDir, privateDataDir, programOf, script, sleep, startSession, waitFor, windowsNamed } from './window_helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const screenshotDir = path.join(buildDir, 'screenshots');
const FLOOD = 1010;

let tmp, session, mp4, pid;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-flood-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
  mp4 = path.join(tmp, 'clip.mp4');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=4:size=320x240:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', mp4]);
  // An icon theme that has the program's icon, at 48 pixels only, with an
  // index of its own (without one GTK does not look in 48x48/apps).
  const share = path.join(tmp, 'share');
  const icons = path.join(share, 'icons/hicolor/48x48/apps');
  fs.mkdirSync(icons, { recursive: true });
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=red:s=48x48',
    '-frames:v', '1', path.join(icons, 'com.zelvo.videoconverter.png')]);
  fs.writeFileSync(path.join(share, 'icons/hicolor/index.theme'),
    '[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n');
  privateDataDir(share);
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  const wrapper = script(path.join(tmp, 'limited.sh'), `exec prlimit --nofile=1024:1024 -- '${program}' "$@"`);
  session = await startSession({
    binary: wrapper,
    env: {
      GSETTINGS_BACKEND: 'memory',
      XDG_DATA_DIRS: share,
      // No ~/.icons nor ~/.local/share/icons of the user's; caches stay where
      // they are (the media framework's registry is slow to make).
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'),
    },
    log: path.join(screenshotDir, 'flood-test.log'),
  });
  pid = (await waitFor('the program', () => programOf(session.webdriver.pid, program))).pid;
});

after(async () => {
  if (session) await session.quit();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the window takes the icon by its name when the icon theme has it', async () => {
  const [id] = await waitFor('the window', () => windowsNamed('Zelvo Video Converter').length && windowsNamed('Zelvo Video Converter'));
  const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8' });
  // The theme's one image, not the compiled-in 32 by 32 one.
  assert.deepEqual(icon.match(/Icon \(\d+ x \d+\)/g), ['Icon (48 x 48)']);
});

// One request on a connection of its own; its time in milliseconds, or the
// error that ended it.
function timedGet(url) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const req = http.get(url, { agent: false, timeout: 20000 }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ error: e.message, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
  });
}

// How long the server keeps a connection that sends nothing.
function idleLifetime(port) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('data', () => {});
    s.on('error', () => {});
    s.setTimeout(20000, () => s.destroy());
    s.on('close', () => resolve(Number(process.hrtime.bigint() - start) / 1e6));
  });
}

const openFiles = () => fs.readdirSync(`/proc/${pid}/fd`).length;

test('a flood of idle connections: answers go on, commands run, the listener recovers', async (t) => {
  const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/Max open files\s+(\d+)\s+(\d+)/);
  assert.deepEqual([limits[1], limits[2]], ['1024', '1024']);

  const frame = (await session.invoke('trim_snapshot', { inputPath: mp4, timestampSeconds: 1 })).ok;
  assert.equal(typeof frame, 'string');
  const base = (await session.inPage('return window.zelvo.convertFileSrc("");')).ok;
  const url = base + encodeURIComponent(frame);
  const port = Number(new URL(base).port);
  const figures = { quiet: [], during: [], after: [], openFilesBefore: openFiles(), openFilesMax: 0 };
  for (let i = 0; i < 3; ++i) figures.quiet.push(await timedGet(url));
  figures.idleClosedAfterMs = await idleLifetime(port);

  const flood = spawn(process.execPath, [path.join(here, 'flood_client.mjs'), String(port), String(FLOOD)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let floodOut = '';
  flood.stdout.on('data', (d) => { floodOut += d; });
  try {
    await waitFor('the flood', () => floodOut.includes('flooding'), 60000);
    for (let i = 0; i < 6; ++i) {
      figures.during.push(await timedGet(url));
      figures.openFilesMax = Math.max(figures.openFilesMax, openFiles());
      await sleep(500);
    }
    // The commands' child processes get their descriptors meanwhile.
    const probe = await session.invoke('probe_media', { inputPath: mp4 });
    assert.ok(probe.ok && probe.ok.duration_seconds > 3.9, JSON.stringify(probe));
    const other = await session.invoke('trim_snapshot', { inputPath: mp4, timestampSeconds: 2 });
    assert.equal(typeof other.ok, 'string', JSON.stringify(other));
    figures.openFilesMax = Math.max(figures.openFilesMax, openFiles());
  } finally {
    flood.kill('SIGTERM');
  }
  await new Promise((r) => flood.once('exit', r));
  figures.flood = JSON.parse(floodOut.trim().split('\n').at(-1));
  // Right after the flood, and a little later.
  for (let i = 0; i < 3; ++i) {
    figures.after.push(await timedGet(url));
    await sleep(300);
  }
  fs.writeFileSync(path.join(screenshotDir, 'flood-figures.json'), JSON.stringify(figures, null, 2));
  const ms = (list) => list.map((r) => Math.round(r.ms)).join(', ');
  t.diagnostic(`answers in ms: quiet ${ms(figures.quiet)}; during the flood ${ms(figures.during)}; after it ${ms(figures.after)}`);
  t.diagnostic(`idle connection closed after ${Math.round(figures.idleClosedAfterMs)} ms; open files ${figures.openFilesBefore}, at most ${figures.openFilesMax} during the flood; flood ${JSON.stringify(figures.flood)}`);

  for (const r of [...figures.quiet, ...figures.during, ...figures.after]) assert.equal(r.status, 200, JSON.stringify(r));
  assert.ok(figures.flood.opened >= FLOOD, JSON.stringify(figures.flood));
  assert.ok(figures.idleClosedAfterMs < 15000, `an idle connection lived ${figures.idleClosedAfterMs} ms`);
  assert.ok(figures.openFilesMax < 1024 - 100, `open files ${figures.openFilesMax}`);
});
