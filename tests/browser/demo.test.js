// The demo CA page that `morvell browser demo` serves, walked in headless Chromium as a user
// would: fill the form, press the button, answer the dialogs Morvell opens.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, ChromiumSession, enterPin } = require('./lib/harness');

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

// The user: answers each dialog the road raises as its kind asks (the PIN, OK, Sign or
// Decrypt, the file in the home folder) and notes what was asked.
function user(session, { pin, file }) {
  const seen = [];
  let walking = true;
  const done = (async () => {
    while (walking) {
      let dialog;
      try {
        dialog = await session.dialogs.next(2000);
      } catch {
        continue;
      }
      const shown = await dialog.read();
      seen.push(shown.kind === 'messageBox' ? shown.text : shown.kind === 'pin' ? `pin ${shown.purpose}` : shown.kind);
      if (shown.kind === 'pin') await enterPin(dialog, pin);
      else if (shown.kind === 'messageBox') await dialog.press('ok');
      else if (shown.kind === 'operation') await dialog.press('allow');
      else if (shown.kind === 'fileDialog') await dialog.doubleClickEntry(file);
      else throw new Error(`the road raised a ${shown.kind} dialog`);
    }
  })();
  return {
    seen,
    stop: async () => {
      walking = false;
      await done;
    },
  };
}

// The key algorithm OID of a certificate `morvell store export` printed: the 2012 256-bit key's
// or the 2001 key's, found by its DER.
function keyKind(b64) {
  const der = Buffer.from(b64.replace(/[^A-Za-z0-9+/=]/g, ''), 'base64');
  const has = (hex) => der.includes(Buffer.from(hex, 'hex'));
  if (has('06082a85030701010101')) return 'gost2012-256';  // 1.2.643.7.1.1.1.1
  if (has('06062a8503020213')) return 'gost2001';  // 1.2.643.2.2.19
  return 'unknown';
}

async function walk(page) {
  await page.click('#go');
  await page.waitForSelector('#road-done, .state.fail', { timeout: 180000 });
  const failed = await page.$$eval('.state.fail', (els) => els.map((el) => el.closest('li').textContent));
  assert.deepEqual(failed, []);
  assert.ok(await page.$('#road-done'), 'the page says the whole road is walked');
}

test('the demo CA page walks the whole road in Chromium', { timeout: 280000 }, async (t) => {
  const profile = new Profile();
  let demo = null;
  let session = null;
  try {
    demo = await startDemo(profile);
    profile.morvell(['browser', 'allow', demo.origin]);
    const invoice = path.join(profile.home, 'invoice.txt');
    fs.writeFileSync(invoice, 'Счёт № 3 на 100 рублей\n');
    session = await ChromiumSession.launch(profile);
    const page = await session.open(demo.url);
    // Each signing and decryption is confirmed, each use of the new key unlocked by its PIN.
    const signAndDecrypt = ['operation', 'pin unlock', 'operation', 'pin unlock'];

    // The road with a 2012 key (the page's default), then with a 2001 key.
    await t.test('a 2012 key; the file to sign chosen in the extension\'s dialog', async () => {
      await page.fill('input[name=container]', `browser-demo-${process.pid}`);
      assert.equal(await page.inputValue('select[name=key]'), 'gost2012-256');
      const answering = user(session, { pin: '2468', file: 'invoice.txt' });
      await walk(page);
      await answering.stop();
      assert.deepEqual(answering.seen, [
        'pin new',
        'Сертификат установлен в контейнер.',
        ...signAndDecrypt,
        'fileDialog',
        'operation',
        'pin unlock',
      ]);
      const mine = profile.morvell(['store', 'list', 'MY']).trim().split('\n');
      assert.equal(mine.length, 1, 'one certificate installed');
      assert.match(mine[0], /Иванов Иван Иванович/);
      assert.equal(keyKind(profile.morvell(['store', 'export', 'MY', mine[0].slice(0, 40)])), 'gost2012-256');
    });

    await t.test('a 2001 key; the file to sign picked in the page', async () => {
      await page.fill('input[name=container]', `browser-demo-picked-${process.pid}`);
      await page.selectOption('select[name=key]', 'gost2001');
      await page.setInputFiles('input[name=file]', invoice);
      const answering = user(session, { pin: '1357' });
      await walk(page);
      await answering.stop();
      assert.deepEqual(answering.seen, ['pin new', 'Сертификат установлен в контейнер.', ...signAndDecrypt, 'operation', 'pin unlock']);
      const mine = profile.morvell(['store', 'list', 'MY']).trim().split('\n');
      assert.equal(mine.length, 2, 'a second certificate installed');
      assert.deepEqual(mine.map((line) => keyKind(profile.morvell(['store', 'export', 'MY', line.slice(0, 40)]))).sort(),
        ['gost2001', 'gost2012-256']);
    });
  } finally {
    if (session) await session.close();
    if (demo) demo.process.kill('SIGTERM');
    profile.cleanup();
  }
});
