// The program ended by a signal during a conversion: SIGTERM, SIGINT and
// SIGHUP close it as closing the window does (exit code 0), and after any of
// them, SIGKILL included, no ffmpeg that it started is left running. The
// program runs with a soft limit of 1024 open files below a higher hard one,
// as on a usual desktop, and raises the soft limit to the hard one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { alive, buildDir, processes, programOf, script, sleep, startSession, waitFor } from './window_helpers.mjs';

const program = path.join(buildDir, 'zelvo-video-converter-automation');
const ffmpeg = path.join(buildDir, 'resources/ffmpeg/ffmpeg');
const screenshotDir = path.join(buildDir, 'screenshots');

let tmp, long;
const hard = Number(fs.readFileSync('/proc/self/limits', 'utf8').match(/Max open files\s+\d+\s+(\d+)/)[1]);

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-signals-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
  long = path.join(tmp, 'long.mp4');
  execFileSync(ffmpeg, ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=120:size=640x480:rate=25', '-c:v', 'libx264', '-preset', 'ultrafast', long]);
});

after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const figures = [];
after(() => fs.writeFileSync(path.join(screenshotDir, 'signal-figures.json'), JSON.stringify(figures, null, 2)));

for (const [signal, expectedStatus] of [['SIGTERM', '0'], ['SIGINT', '0'], ['SIGHUP', '0'], ['SIGKILL', '137']]) {
  test(`${signal} during a conversion leaves no ffmpeg running`, async (t) => {
    const status = path.join(tmp, `${signal}.status`);
    // The wrapper stays the program's parent and records how it ended.
    const wrapper = script(path.join(tmp, `${signal}.sh`),
      `prlimit --nofile=1024:${hard} -- '${program}' "$@"\necho $? > '${status}'`);
    const session = await startSession({ binary: wrapper, env: { GSETTINGS_BACKEND: 'memory' },
      log: path.join(screenshotDir, 'signals-test.log') });
    try {
      const { pid } = await waitFor('the program', () => programOf(session.webdriver.pid, program));
      const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/Max open files\s+(\d+)\s+(\d+)/);
      assert.deepEqual([Number(limits[1]), Number(limits[2])], [hard, hard], 'soft limit raised to the hard one');

      const out = path.join(tmp, `${signal}-out.mkv`);
      const started = await session.inPage(`
        window.__progress = 0;
        await window.zelvo.listen('conversion://progress', () => { window.__progress += 1; });
        return window.zelvo.invoke('start_conversion', { request: {
          input_path: a[0], output_path: a[1], container: 'mkv', hw: 'none', vcodec: 'hevc', acodec: 'copy',
          video_bitrate_kbps: 800, pass_count: 2 } });`, long, out);
      assert.deepEqual(started, { ok: null });
      await waitFor('progress', () => session.driver.executeScript('return window.__progress > 0'), 60000);
      const children = processes().filter((p) => p.ppid === pid && p.cmdline[0] === ffmpeg).map((p) => p.pid);
      assert.equal(children.length, 1, 'one ffmpeg runs');

      const sent = Date.now();
      process.kill(pid, signal);
      await waitFor('the program to end', () => fs.existsSync(status) && fs.readFileSync(status, 'utf8').trim(), 30000);
      const ended = Date.now();
      await waitFor('ffmpeg to end', () => children.every((c) => !alive(c)), 15000);
      const gone = Date.now();
      // Nor did a later pass start in its place.
      await sleep(500);
      const orphans = processes().filter((p) => p.cmdline[0] === ffmpeg && p.cmdline.includes(long));
      figures.push({ signal, status: fs.readFileSync(status, 'utf8').trim(), programEndedMs: ended - sent,
        ffmpegGoneMs: gone - sent, orphans: orphans.length });
      t.diagnostic(JSON.stringify(figures.at(-1)));
      assert.deepEqual(orphans, []);
      assert.equal(fs.readFileSync(status, 'utf8').trim(), expectedStatus);
    } finally {
      await session.quit();
    }
  });
}
