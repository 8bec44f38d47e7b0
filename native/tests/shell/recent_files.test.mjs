// The program writes no recent-files list: not while it runs, and not when it
// ends, whether the window is closed or the program is told to end, and
// whether the user has such a list already (a new account has none).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { EARLIER_RECENT_FILES, alive, buildDir, programOf, sleep, startSession, typeInChooser, waitFor } from './window_helpers.mjs';

const program = path.join(buildDir, 'zelvo-video-converter-automation');
const screenshotDir = path.join(buildDir, 'screenshots');

let tmp;

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-recent-'));
  fs.mkdirSync(screenshotDir, { recursive: true });
});

after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

for (const [name, earlier, end] of [
  ['a new account, the window closed', null, 'close'],
  ['a new account, SIGTERM', null, 'SIGTERM'],
  ['a list of its own, the window closed', EARLIER_RECENT_FILES, 'close'],
]) {
  test(`a file chosen in the open dialog reaches no recent-files list (${name})`, async () => {
    const home = fs.mkdtempSync(path.join(tmp, 'home-'));
    const data = path.join(home, '.local/share');
    fs.mkdirSync(data, { recursive: true });
    const list = path.join(data, 'recently-used.xbel');
    if (earlier) fs.writeFileSync(list, earlier);
    const chosen = path.join(tmp, `scelto ${end}.mp4`);
    fs.writeFileSync(chosen, 'x');
    const lists = () => fs.readdirSync(data).filter((f) => f.includes('recently-used'));

    const session = await startSession({ binary: program,
      env: { HOME: home, XDG_DATA_HOME: data, GSETTINGS_BACKEND: 'memory' },
      log: path.join(screenshotDir, 'recent-files-test.log') });
    try {
      const { pid } = await waitFor('the program', () => programOf(session.webdriver.pid, program));
      await session.driver.executeScript(`window.__chosen = undefined;
        window.zelvo.dialog.open({ title: 'Scegli', multiple: false, directory: false })
          .then((v) => { window.__chosen = { v }; }, (e) => { window.__chosen = { e }; });`);
      await typeInChooser('Scegli', chosen);
      assert.deepEqual(await waitFor('the answer', () => session.driver.executeScript('return window.__chosen')),
        { v: chosen });
      await sleep(1000);  // the list manager writes a quarter of a second after a change
      assert.deepEqual(lists(), earlier ? ['recently-used.xbel'] : [], 'written while running');

      if (end === 'close') await session.driver.close().catch(() => {});
      else process.kill(pid, end);
      await waitFor('the program to end', () => !alive(pid), 30000);
      assert.deepEqual(lists(), earlier ? ['recently-used.xbel'] : [], 'written at the end');
      if (earlier) assert.equal(fs.readFileSync(list, 'utf8'), earlier);
    } finally {
      await session.quit();
    }
  });
}
