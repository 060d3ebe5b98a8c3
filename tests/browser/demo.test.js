// The demo CA page that `morvell browser demo` serves, walked in headless Chromium as a user
// would: fill the form, press the button, close the box that installing shows.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, ChromiumSession } = require('./lib/harness');

requireBrowser(CHROMIUM);

// Starts the demo server on a port of its choosing; resolves to its URL and the process.
function startDemo(profile) {
  const demo = spawn(profile.bin, ['browser', 'demo', '--port', '0'], {
    env: profile.env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    demo.once('error', reject);
    demo.once('exit', (code) => reject(new Error(`morvell browser demo exited ${code}`)));
    readline.createInterface({ input: demo.stdout }).once('line', (line) => {
      const url = new URL(line.trim());
      resolve({ url: url.href, origin: url.origin, process: demo });
    });
  });
}

test('the demo CA page walks the whole road in Chromium', { timeout: 240000 }, async () => {
  const profile = new Profile();
  let demo = null;
  let session = null;
  let walking = true;
  try {
    demo = await startDemo(profile);
    profile.morvell(['browser', 'allow', demo.origin]);
    session = await ChromiumSession.launch(profile);
    const page = await session.open(demo.url);
    await page.fill('input[name=container]', `browser-demo-${process.pid}`);

    // Every box the road raises is read and closed with OK, as the user would.
    const boxes = [];
    const closer = (async () => {
      while (walking) {
        let box;
        try {
          box = await session.dialogs.next(2000);
        } catch {
          continue;
        }
        boxes.push((await box.read()).text);
        await box.press('ok');
      }
    })();

    await page.click('#go');
    await page.waitForSelector('#road-done, .state.fail', { timeout: 120000 });
    walking = false;
    await closer;
    const failed = await page.$$eval('.state.fail', (els) => els.map((el) => el.closest('li').textContent));
    assert.deepEqual(failed, []);
    assert.ok(await page.$('#road-done'), 'the page says the whole road is walked');
    assert.deepEqual(boxes, ['Сертификат установлен в контейнер.']);
    const mine = profile.morvell(['store', 'list', 'MY']).trim().split('\n');
    assert.equal(mine.length, 1, 'one certificate installed');
    assert.match(mine[0], /Иванов Иван Иванович/);
  } finally {
    walking = false;
    if (session) await session.close();
    if (demo) demo.process.kill('SIGTERM');
    profile.cleanup();
  }
});
