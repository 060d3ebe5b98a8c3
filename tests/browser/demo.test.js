// The demo CA page that `morvell browser demo` serves, walked in headless Chromium (Russian)
// and Firefox (English) as a user would: fill the form, press the button, answer the dialogs
// Morvell opens; then what the person sees: the progress, the certificate card, the verdicts, the raw data folded away, and
// the page's picture against reference/<browser>-demo.png (MORVELL_UPDATE_REFERENCE=1 writes it).
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');
const { CHROMIUM, FIREFOX, requireBrowser, Profile, ChromiumSession, FirefoxSession, enterPin } = require('./lib/harness');
const { decodePng, mask, differingPixels } = require('./lib/png');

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
function user(session, { pin, file, cancelPin = false }) {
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
      if (shown.kind === 'pin' && cancelPin) await dialog.press('pinCancel');
      else if (shown.kind === 'pin') await enterPin(dialog, pin);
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
  await page.waitForSelector('#road-done, #steps li[data-state=failed], #steps li[data-state=cancelled]', { timeout: 180000 });
  const failed = await page.$$eval('#steps li[data-state=failed]', (els) => els.map((el) => el.textContent));
  assert.deepEqual(failed, []);
  assert.ok(await page.$('#road-done'), 'the page says every step is done');
}

// The page's texts the test reads, in the two languages it speaks.
const SAYS = {
  ru: { title: 'Демонстрационный УЦ Morvell — выпуск сертификата', go: 'Запросить сертификат', cn: 'ФИО', from: 'с', to: 'по',
    valid: 'действителен', key: 'есть на этом компьютере', sigValid: 'Подпись верна', signer: 'Подписал', code: 'Код', snils: 'СНИЛС' },
  en: { title: 'Morvell demo CA — certificate enrolment', go: 'Request the certificate', cn: 'Name', from: 'from', to: 'to',
    valid: 'valid', key: 'on this computer', sigValid: 'Signature valid', signer: 'Signed by', code: 'Code', snils: 'SNILS' },
};

// What the page does the same in Playwright (Chromium) and Puppeteer (Firefox).
const setValue = (page, selector, value) =>
  page.evaluate(([s, v]) => { document.querySelector(s).value = v; }, [selector, value]);
const valueOf = (page, selector) => page.evaluate((s) => document.querySelector(s).value, selector);
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s).innerText.trim(), selector);
async function pickFile(page, selector, file) {
  if (page.setInputFiles) await page.setInputFiles(selector, file);
  else await (await page.$(selector)).uploadFile(file);
}

// What a person sees of the page: whether each element is rendered, and its text.
function seenInPage(selectors) {
  // Seen: laid out, visible, and not inside a closed disclosure.
  const shown = (el) => !!el && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  return Object.fromEntries(selectors.map((s) => {
    const el = document.querySelector(s);
    return [s, { shown: shown(el), text: el ? el.innerText.trim() : null }];
  }));
}

const rawShown = (page) => page.$$eval('details.raw pre', (els) => els.map((el) => el.checkVisibility({ checkVisibilityCSS: true })));

// The card, the verdicts and the decrypted text on the screen, the raw data folded until its
// disclosure opens.
async function expectResults(page, says, { cn, alg, text }) {
  const seen = await page.evaluate(seenInPage, ['#card', '#card-subject', '#card-issuer', '#card-validity', '#card-state',
    '#card-key', '#card-alg', '#verdict', '#file-verdict', '#decrypted-text']);
  for (const [selector, { shown }] of Object.entries(seen)) assert.ok(shown, `${selector} is on the screen`);
  assert.equal(seen['#card-subject'].text.split('\n')[0], `${says.cn}: ${cn}`, 'the common name comes first');
  assert.equal(seen['#card-issuer'].text, 'Morvell Test CA');
  const today = new Date().toLocaleDateString('ru-RU', { timeZone: 'Europe/Moscow' });
  assert.match(seen['#card-validity'].text, new RegExp(`^${says.from} ${today.replace(/\./g, '\\.')} ${says.to} \\d\\d\\.\\d\\d\\.\\d{4}$`));
  assert.equal(seen['#card-state'].text, says.valid);
  assert.equal(seen['#card-key'].text, says.key);
  assert.match(seen['#card-alg'].text, alg);
  assert.ok(seen['#verdict'].text.includes(says.sigValid), seen['#verdict'].text);
  assert.ok(seen['#verdict'].text.includes(`${says.signer}: ${cn}`), seen['#verdict'].text);
  assert.ok(seen['#file-verdict'].text.includes(says.sigValid), seen['#file-verdict'].text);
  assert.equal(seen['#decrypted-text'].text, text);
  const states = await page.$$eval('#steps li', (els) => els.map((el) => el.dataset.state));
  assert.deepEqual(new Set(states), new Set(['done']));

  const folded = await rawShown(page);
  assert.ok(folded.length >= 4 && folded.every((shown) => !shown), 'every raw Base64 and XML is folded away');
  await page.click('#card details.raw summary');
  const cardRaw = await page.$$eval('#card details.raw pre', (els) => els.map((el) => [el.checkVisibility({ checkVisibilityCSS: true }), el.textContent]));
  assert.deepEqual(cardRaw.map(([shown]) => shown), [true, true], 'the card\'s disclosure shows its raw data');
  assert.match(cardRaw[0][1], /^MII/);
  assert.match(cardRaw[1][1], /<CertPrint|<Certificate>/);
  await page.click('#card details.raw summary');
}

// Pixels that may differ from the reference: font smoothing, not a moved block.
const TOLERANCE = 3000;

// The page's picture against the reference, what changes run to run (the container's name,
// the dates, serial and thumbprint of a fresh certificate) masked in both.
async function expectScreen(page, browser, keepDir) {
  const REFERENCE = path.join(__dirname, 'reference', `${browser}-demo.png`);
  await page.addStyleTag({ content: '*, *::before, *::after { caret-color: transparent !important; animation: none !important; transition: none !important; }' });
  await page.evaluate(() => { document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0); });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = Buffer.from(await page.screenshot({ fullPage: true }));
  fs.writeFileSync(path.join(keepDir, `${browser}-demo.png`), shot);
  const { rects, scale } = await page.evaluate(() => ({
    scale: window.devicePixelRatio,
    rects: [...document.querySelectorAll('[data-varies], input[name=container]')].map((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x + window.scrollX - 2, y: r.y + window.scrollY - 2, width: r.width + 4, height: r.height + 4 };
    }),
  }));
  assert.ok(rects.length >= 4, 'the varying parts are found to mask');
  if (process.env.MORVELL_UPDATE_REFERENCE === '1') {
    fs.writeFileSync(REFERENCE, shot);
    return;
  }
  assert.ok(fs.existsSync(REFERENCE), `no reference ${REFERENCE}: run with MORVELL_UPDATE_REFERENCE=1 and look at it`);
  const actual = mask(decodePng(shot), rects, scale);
  const expected = mask(decodePng(fs.readFileSync(REFERENCE)), rects, scale);
  assert.equal(`${actual.width}x${actual.height}`, `${expected.width}x${expected.height}`, 'the page\'s size');
  const differing = differingPixels(actual, expected);
  assert.ok(differing <= TOLERANCE, `${differing} pixels differ from ${REFERENCE} (MORVELL_KEEP_TEMP=1 keeps the picture in ${keepDir})`);
}

// Chromium in Russian, Firefox in its default English: the page follows the browser.
const BROWSERS = [
  ['chromium', CHROMIUM, 'ru', (p) => ChromiumSession.launch(p, { lang: 'ru', args: ['--window-size=1000,800'] })],
  ['firefox', FIREFOX, 'en', (p) => FirefoxSession.launch(p)],
];

for (const [browser, binary, lang, launch] of BROWSERS) {
  test(`the demo CA page walks the whole road in ${browser}`, { timeout: 280000, skip: !fs.existsSync(binary) && `no ${binary}` }, async (t) => {
    const says = SAYS[lang];
    const profile = new Profile();
    profile.env.TZ = 'Europe/Moscow';
    let demo = null;
    let session = null;
    try {
      demo = await startDemo(profile);
      profile.morvell(['browser', 'allow', demo.origin]);
      const invoice = path.join(profile.home, 'invoice.txt');
      fs.writeFileSync(invoice, 'Счёт № 3 на 100 рублей\n');
      session = await launch(profile);
      const page = await session.open(demo.url);
      // Each signing and decryption is confirmed, each use of the new key unlocked by its PIN.
      const signAndDecrypt = ['operation', 'pin unlock', 'operation', 'pin unlock'];
      const text = await valueOf(page, 'textarea[name=text]');

      await t.test('the page speaks the browser\'s language; every step waits, nothing is shown yet', async () => {
        assert.equal(await page.title(), says.title);
        assert.equal(await textOf(page, '#go'), says.go);
        const states = await page.$$eval('#steps li', (els) => els.map((el) => el.dataset.state));
        assert.ok(states.length > 5 && states.every((s) => s === 'waiting'));
        assert.equal(await page.$('#card'), null);
      });

      await t.test('a cancelled PIN: the step says so with its code, the later ones still wait', async () => {
        await setValue(page, 'input[name=container]', `browser-demo-cancel-${process.pid}`);
        const answering = user(session, { cancelPin: true });
        await page.click('#go');
        await page.waitForSelector('#steps li[data-state=cancelled], #steps li[data-state=failed]', { timeout: 60000 });
        await answering.stop();
        assert.deepEqual(answering.seen, ['pin new']);
        const steps = await page.$$eval('#steps li', (els) => els.map((el) => [el.id, el.dataset.state]));
        assert.deepEqual(steps.slice(0, 3), [['step-check', 'done'], ['step-request', 'cancelled'], ['step-issue', 'waiting']]);
        assert.ok(steps.slice(2).every(([, s]) => s === 'waiting'));
        const seen = await page.evaluate(seenInPage, ['#step-request .failure .code']);
        assert.ok(seen['#step-request .failure .code'].shown);
        assert.equal(seen['#step-request .failure .code'].text, `${says.code}: UserCancelled`);
        assert.equal(await page.$('#card'), null);
        await page.waitForSelector('#go:not([disabled])');
      });

      // The road with a 2012 key (the page's default), then with a 2001 key.
      await t.test('a 2012 key; the file to sign chosen in the extension\'s dialog', async () => {
        await setValue(page, 'input[name=container]', `browser-demo-${process.pid}`);
        assert.equal(await valueOf(page, 'select[name=key]'), 'gost2012-256');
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
        assert.equal(await textOf(page, '#card-thumbprint'), mine[0].slice(0, 40));
        await expectResults(page, says, { cn: 'Иванов Иван Иванович', alg: /34\.10-2012/, text });
        await expectScreen(page, browser, profile.screens);
      });

      await t.test('a 2001 key; the file to sign picked in the page', async () => {
        await setValue(page, 'input[name=container]', `browser-demo-picked-${process.pid}`);
        await setValue(page, 'select[name=key]', 'gost2001');
        await pickFile(page, 'input[name=file]', invoice);
      assert.equal(await textOf(page, '#file-name'), 'invoice.txt');
        await setValue(page, 'input[name=snils]', '11223344595');
        const answering = user(session, { pin: '1357' });
        await walk(page);
        await answering.stop();
        assert.deepEqual(answering.seen, ['pin new', 'Сертификат установлен в контейнер.', ...signAndDecrypt, 'operation', 'pin unlock']);
        const mine = profile.morvell(['store', 'list', 'MY']).trim().split('\n');
        assert.equal(mine.length, 2, 'a second certificate installed');
        assert.deepEqual(mine.map((line) => keyKind(profile.morvell(['store', 'export', 'MY', line.slice(0, 40)]))).sort(),
          ['gost2001', 'gost2012-256']);
        // The page shows this walk's certificate only, a SNILS given in the form among its names.
        await expectResults(page, says, { cn: 'Иванов Иван Иванович', alg: /34\.10-2001/, text });
        assert.equal(await page.$$eval('#card', (els) => els.length), 1);
        assert.ok((await textOf(page, '#card-subject')).split('\n').includes(`${says.snils}: 11223344595`));
      });

      await t.test('a container that exists already: the failed step shows its code and the box\'s text', async () => {
        await setValue(page, 'input[name=container]', `browser-demo-${process.pid}`);
        const answering = user(session, { pin: '2468' });
        await page.click('#go');
        await page.waitForSelector('#steps li[data-state=failed], #steps li[data-state=cancelled], #road-done', { timeout: 60000 });
        await answering.stop();
        assert.equal(answering.seen.length, 1, 'one message box says why');
        const steps = await page.$$eval('#steps li', (els) => els.map((el) => [el.id, el.dataset.state]));
        assert.deepEqual(steps.slice(0, 3), [['step-check', 'done'], ['step-request', 'failed'], ['step-issue', 'waiting']]);
        assert.ok(steps.slice(2).every(([, s]) => s === 'waiting'));
        const seen = await page.evaluate(seenInPage, ['#step-request .failure .code', '#step-request .failure .message']);
        assert.ok(seen['#step-request .failure .code'].shown && seen['#step-request .failure .message'].shown);
        assert.match(seen['#step-request .failure .code'].text, new RegExp(`^${says.code}: (?!Ok$|Unexpected$)[A-Za-z]+$`));
        // The box's text as the user saw it, its lines kept.
        assert.equal(seen['#step-request .failure .message'].text, answering.seen[0]);
        assert.equal(await page.$('#card'), null, 'the last walk\'s results are gone');
        await page.waitForSelector('#go:not([disabled])');
      });
    } finally {
      if (session) await session.close();
      if (demo) demo.process.kill('SIGTERM');
      profile.cleanup();
    }
  });
}
