// Morvell.pickCertificate(): the user's certificates in MY listed in the extension's window
// (name, issuer, validity, whether the key is here); the page gets the one picked — its Base64
// and thumbprint, nothing of the others — or UserCancelled when the window is closed without a
// choice. Chromium and Firefox.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  CHROMIUM,
  FIREFOX,
  requireBrowser,
  Profile,
  servePage,
  ChromiumSession,
  FirefoxSession,
  nextDialog,
  thumbprintOf,
  waitFor,
} = require('./lib/harness');
const { makeCertificate } = require('./lib/certs');

requireBrowser(CHROMIUM);

// Run in the page: starts a pick whose outcome pickOutcome() reads.
function pageStartPick() {
  window.__picked = null;
  Morvell.pickCertificate().then(
    (result) => {
      window.__picked = { result };
    },
    (e) => {
      window.__picked = { error: { name: e.name, message: e.message } };
    },
  );
}

function listedInPage() {
  return [...document.querySelectorAll('#pickerList li')].map((li) => ({
    thumbprint: li.dataset.thumbprint,
    lines: [...li.children].map((span) => span.textContent),
  }));
}

async function pick(page, session) {
  await page.evaluate(pageStartPick);
  const [dialog] = await nextDialog(session, 'picker');
  return dialog;
}

const outcome = (page) => waitFor('the pick to finish', () => page.evaluate(() => window.__picked));

const BROWSERS = [
  ['Chromium', CHROMIUM, (p) => ChromiumSession.launch(p)],
  ['Firefox ESR', FIREFOX, (p) => FirefoxSession.launch(p)],
];

for (const [label, binary, launch] of BROWSERS) {
  test(`the certificate picker in ${label}`, { timeout: 240000, skip: !fs.existsSync(binary) && `no ${binary}` }, async (t) => {
    const profile = new Profile();
    profile.env.TZ = 'Europe/Moscow';
    const server = await servePage();
    let session = null;
    try {
      profile.morvell(['browser', 'allow', server.origin]);
      const mine = profile.enrol('picker', 'CN=Выбор Тест,O=Morvell,C=RU');
      // The export breaks its Base64 into lines; the picker gives it in one.
      const mineCert = profile.morvell(['store', 'export', 'MY', mine]).replace(/\s/g, '');
      // A certificate in MY without a key container, expired.
      const other = makeCertificate({
        subject: [['2.5.4.3', 'Чужой Старый'], ['2.5.4.6', 'RU']],
        notBefore: new Date('2020-01-01T09:05:00Z'),
        notAfter: new Date('2021-01-01T21:30:00Z'),
      });
      const otherFile = path.join(profile.root, 'other.cer');
      fs.writeFileSync(otherFile, other);
      profile.morvell(['store', 'import', 'MY', otherFile]);
      const otherThumb = thumbprintOf(other);

      session = await launch(profile);
      const page = await session.open(server.url);

      await t.test('lists every certificate of MY and gives the page only the one picked', async () => {
        const dialog = await pick(page, session);
        await dialog.expectLayout('picker', { shown: ['pickerList', 'pickerChoose', 'pickerCancel'], hidden: ['pickerEmpty', 'pickerError'] });
        const listed = await dialog.page.evaluate(listedInPage);
        const byThumb = Object.fromEntries(listed.map((c) => [c.thumbprint, c.lines]));
        assert.deepEqual(Object.keys(byThumb).sort(), [mine, otherThumb].sort());
        assert.equal(byThumb[mine][0], 'Выбор Тест');
        assert.equal(byThumb[mine][1], 'Issued by: Morvell Test CA');
        assert.match(byThumb[mine][2], /^\d\d\.\d\d\.\d{4} \d\d:\d\d — \d\d\.\d\d\.\d{4} \d\d:\d\d \(Valid\)$/);
        assert.equal(byThumb[mine][3], 'Private key: On this computer');
        assert.deepEqual(byThumb[otherThumb], [
          'Чужой Старый',
          'Issued by: Чужой Старый',
          '01.01.2020 12:05 — 02.01.2021 00:30 (Expired)',
          'Private key: Not on this computer',
        ]);
        // Choose without a selection says so and stays open.
        await dialog.press('pickerChoose', { stays: true });
        await dialog.page.waitForSelector('#pickerError:not([hidden])');
        const index = listed.findIndex((c) => c.thumbprint === otherThumb);
        await dialog.page.click(`#pickerList li:nth-child(${index + 1})`);
        await dialog.press('pickerChoose');
        const got = await outcome(page);
        assert.deepEqual(got, { result: { certificate: other, thumbprint: otherThumb } });
      });

      await t.test('a double-click picks too', async () => {
        const dialog = await pick(page, session);
        const listed = await dialog.page.evaluate(listedInPage);
        const index = listed.findIndex((c) => c.thumbprint === mine);
        const selector = `#pickerList li:nth-child(${index + 1})`;
        try {
          if (typeof dialog.page.dblclick === 'function') await dialog.page.dblclick(selector);
          else await dialog.page.click(selector, { count: 2 });
        } catch (e) {
          if (!/closed|detached|Target|destroyed/i.test(String(e && e.message))) throw e;
        }
        await dialog.waitClosed();
        assert.deepEqual(await outcome(page), { result: { certificate: mineCert, thumbprint: mine } });
      });

      await t.test('the page can tell that a dialog waits on the user, and of which kind', async () => {
        await page.evaluate(() => {
          window.__prompts = [];
          Morvell.addEventListener('prompt', (e) => window.__prompts.push({ ...e.detail, now: Morvell.promptWaiting }));
        });
        assert.equal(await page.evaluate(() => Morvell.promptWaiting), false);
        const dialog = await pick(page, session);
        assert.deepEqual(await waitFor('the prompt event', () => page.evaluate(() => window.__prompts.length && window.__prompts)), [
          { waiting: true, kind: 'picker', now: true },
        ]);
        await dialog.press('pickerCancel');
        await outcome(page);
        // A call's dialog is reported the same way.
        await page.evaluate(async () => {
          const ctrl = await Morvell.create();
          window.__checked = ctrl.CheckSignature('!!!');
        });
        const [box] = await nextDialog(session, 'messageBox');
        await box.press('ok');
        const seen = await waitFor('the prompts to close', () =>
          page.evaluate(() => (window.__prompts.length >= 4 && !Morvell.promptWaiting ? window.__prompts : null)),
        );
        assert.deepEqual(seen.map((p) => [p.waiting, p.kind, p.now]), [
          [true, 'picker', true],
          [false, 'picker', false],
          [true, 'messageBox', true],
          [false, 'messageBox', false],
        ]);
      });

      const cancels = [
        ['Cancel', (d) => d.press('pickerCancel')],
        ['closing the window', (d) => d.page.close()],
      ];
      for (const [what, close] of cancels) {
        await t.test(`${what} rejects with UserCancelled`, async () => {
          const dialog = await pick(page, session);
          await close(dialog);
          const got = await outcome(page);
          assert.equal(got.error && got.error.name, 'UserCancelled', JSON.stringify(got));
        });
      }
    } finally {
      if (session) await session.close();
      await server.close();
      profile.cleanup();
    }
  });
}
