// Small helpers shared by the tests that drive the program's window under a
// real X server.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The checkout, and the build tree the tests drive (ZELVO_BUILD_DIR, or
// build/ of the checkout).
export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = path.resolve(process.env.ZELVO_BUILD_DIR || path.join(repo, 'build'));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives a truthy value; describe() may add to the message
// of a time-out.
export async function waitFor(what, fn, timeoutMs = 30000, describe = () => '') {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})${describe()}`);
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

// Waits for the GTK file chooser titled title and types text into its
// location field (Ctrl+L), then Return: a path chosen as a keyboard user does.
export async function typeInChooser(title, text) {
  const id = await waitFor(`the "${title}" dialog`, () => windowsNamed(title)[0]);
  await sleep(500);
  xdotool('windowfocus', '--sync', id);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  await sleep(300);
  // A save dialog's name field holds the suggested name, its stem selected:
  // the whole of it is replaced.
  xdotool('key', '--clearmodifiers', 'ctrl+a');
  xdotool('type', '--clearmodifiers', '--delay', '20', text);
  await sleep(300);
  xdotool('key', '--clearmodifiers', 'Return');
}

// Drags the given addresses from a window of the drag-source test tool onto
// the window titled title, and lets go at (600, 420) of that window.
export async function dragOntoWindow(dragSource, title, uris) {
  const source = spawn(dragSource, ['1150', '100', ...uris], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve, reject) => {
      source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      source.once('exit', () => reject(new Error('the drag source ended early')));
    });
    const geometry = (id) => Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
    const [id] = await waitFor('the drag source window', () => windowsNamed('zelvo drag source').length && windowsNamed('zelvo drag source'));
    const g = geometry(id);
    const m = geometry(windowsNamed(title)[0]);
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
    await sleep(300);
  } finally {
    source.kill();
  }
}

// The X windows whose title is exactly name.
export function windowsNamed(name) {
  const r = spawnSync('xdotool', ['search', '--name', `^${name}$`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim().split('\n').filter(Boolean) : [];
}

// The running processes, from /proc: pid, parent pid and command line.
export function processes() {
  const list = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      list.push({ pid: Number(name), state: fields[0], ppid: Number(fields[1]), cmdline });
    } catch {
      // gone meanwhile
    }
  }
  return list;
}

// Whether the process is still there (a zombie counts as ended).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Runs body, the text of an async function that sees its arguments as a,
// in the page of driver and waits for its promise; rejections come back as
// {err} with the rejection value itself.
export function runInPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     (async (...a) => { ${body} })(...args).then(
       (ok) => done({ ok: ok === undefined ? null : ok }),
       (err) => done({ err, errType: typeof err }));`,
    ...args);
}

// A new session of the WebKitWebDriver at url, with these browser options,
// once its page has loaded; a session the driver refuses is an error here.
export async function openSession(url, browserOptions) {
  const require = createRequire(import.meta.url);
  const { WebDriver, Capabilities } = require('selenium-webdriver');
  const { Executor, HttpClient } = require('selenium-webdriver/http');
  const driver = WebDriver.createSession(new Executor(new HttpClient(url)),
    new Capabilities({ 'webkitgtk:browserOptions': browserOptions }));
  await driver.getSession();
  await driver.manage().setTimeouts({ script: 60000 });
  await waitFor('the page', async () => (await driver.executeScript('return document.readyState')) === 'complete');
  return driver;
}

// A session of the automation build under WebKitWebDriver. binary is the
// program (or a wrapper that ends by running it with the arguments it got);
// env is added to the driver's environment, which the program inherits.
export async function startSession({ binary, args = [], env = {}, log = 'ignore' }) {
  const port = await freePort();
  const out = log === 'ignore' ? 'ignore' : fs.openSync(log, 'a');
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', out, out], env: { ...process.env, ...env },
  });
  if (out !== 'ignore') fs.closeSync(out);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${url}/status`)).ok);
  const driver = await openSession(url, { binary, args });
  const inPage = (body, ...a) => runInPage(driver, body, ...a);
  const invoke = (cmd, a) => inPage('return window.zelvo.invoke(a[0], a[1]);', cmd, a === undefined ? {} : a);
  const quit = () => endSession(driver, webdriver);
  return { driver, webdriver, inPage, invoke, quit };
}

// Ends a WebDriver session and its driver, and with them whatever the driver
// started: a program that the driver failed to end would outlive the test,
// window and all, and stand in the next test's way.
export async function endSession(driver, webdriver) {
  if (driver) await driver.quit().catch(() => {});
  if (!webdriver) return;
  const left = descendants(webdriver.pid).filter((p) => p.pid !== webdriver.pid);
  for (const p of left) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  webdriver.kill();
  await waitFor("the session's processes to end", () => left.every((p) => !alive(p.pid)), 10000);
}

// The processes below pid, at any depth, and pid itself.
export function descendants(pid) {
  const all = processes();
  const below = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (below.has(p.ppid) && !below.has(p.pid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => below.has(p.pid));
}

// The program started by a session's driver: the process running binary
// below the driver (a wrapper's child included).
export function programOf(webdriverPid, binary) {
  return descendants(webdriverPid).find((p) => p.cmdline[0] === binary);
}

// Makes dir a data folder for XDG_DATA_DIRS that holds, of the system's
// data, only what a session cannot do without: the compiled GSettings
// schemas (GIO's proxy resolver, in the driver and in the web view's network
// process, aborts without them) and the MIME database (the image loader
// finds the PNG loader by the file's MIME type). Icon themes installed on
// the machine, the program's own icon among them, stay out of sight.
export function privateDataDir(dir) {
  fs.mkdirSync(path.join(dir, 'glib-2.0'), { recursive: true });
  fs.symlinkSync('/usr/share/glib-2.0/schemas', path.join(dir, 'glib-2.0/schemas'));
  fs.symlinkSync('/usr/share/mime', path.join(dir, 'mime'));
  return dir;
}

// A list of recent files as another program left it.
export const EARLIER_RECENT_FILES = `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///tmp/earlier.txt" added="2026-01-01T10:00:00.000000Z" modified="2026-01-01T10:00:00.000000Z" visited="2026-01-01T10:00:00.000000Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/>
      <bookmark:applications><bookmark:application name="editor" exec="&apos;editor %u&apos;" modified="2026-01-01T10:00:00.000000Z" count="1"/></bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
`;

// Writes an executable shell script.
export function script(file, text) {
  fs.writeFileSync(file, `#!/bin/sh\n${text}\n`, { mode: 0o755 });
  return file;
}

// Picks file in the program's open dialog as a keyboard user does: page
// gives the page's own steps (click a button by id, the input field's
// value, a wait). A dialog still open after a while (keys typed before it
// took them, on a busy machine) is closed and the whole is tried again.
export async function chooseInputInDialog(page, file) {
  const title = 'Seleziona un video';
  for (let attempt = 0; attempt < 3; ++attempt) {
    await page.click('btn-input');
    // Keys that miss the dialog must not press the button again.
    await page.driver.executeScript('document.activeElement.blur()');
    await typeInChooser(title, file);
    let closed = await page.waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0, 15_000).catch(() => false);
    // The first Escape may only close the location field's completions.
    for (let escape = 0; !closed && escape < 5; ++escape) {
      for (const w of windowsNamed(title)) {
        try {
          xdotool('windowfocus', '--sync', w);
          xdotool('key', '--clearmodifiers', 'Escape');
        } catch {
          // closed meanwhile
        }
      }
      closed = await page.waitFor(`the "${title}" dialog to close`, () => windowsNamed(title).length === 0, 3000).catch(() => false);
    }
    assert.ok(closed, `the "${title}" dialog stays open`);
    if (await page.waitFor(`the input ${file}`, async () => (await page.input()) === file, 10_000).catch(() => false)) return;
  }
  assert.fail(`no pick of ${file} after three tries; input field: ${JSON.stringify(await page.input())}`);
}
