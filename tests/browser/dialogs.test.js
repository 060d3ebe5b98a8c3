// Message boxes and the certificate view raised by a call become extension dialogs in
// Chromium; the call completes only after the dialog is closed, by its button or by closing
// its window.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const {
  CHROMIUM,
  requireBrowser,
  Profile,
  servePage,
  ChromiumSession,
  PageControl,
  thumbprintOf,
  unb64,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

test('dialogs raised by calls in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    const thumb = profile.enrol('browser-dialogs', 'CN=Диалоги Тест,O=Morvell,C=RU');
    const cert = profile.morvell(['store', 'export', 'MY', thumb]);
    session = await ChromiumSession.launch(profile);
    const page = await session.open(server.url);
    const ctrl = await PageControl.create(page);
    const missing = `${profile.root}/document.txt`; // in a folder that exists

    await t.test('a box on bad input shows its text and holds the call until OK', async () => {
      await ctrl.start('unknown-signer', 'SignFile', missing, '0'.repeat(40));
      const box = await session.dialogs.next();
      assert.deepEqual(await box.read(), {
        kind: 'messageBox',
        title: 'Morvell',
        icon: 'exclamation',
        text: 'Не найден сертификат подписчика',
      });
      assert.equal(await ctrl.settled('unknown-signer'), false, 'the call is still waiting on the box');
      await box.press('ok');
      await box.waitClosed();
      assert.equal(await ctrl.outcome('unknown-signer'), '');
    });

    await t.test('a box of two lines, closed by its window rather than OK', async () => {
      await ctrl.start('missing-file', 'SignFile', missing, thumb);
      const box = await session.dialogs.next();
      const shown = await box.read();
      assert.equal(shown.text, 'Ошибка открытия файла\nФайл не найден');
      assert.equal(await ctrl.settled('missing-file'), false);
      await box.page.close();
      assert.equal(await ctrl.outcome('missing-file'), '');
    });

    await t.test('the certificate view shows the certificate and returns when closed', async () => {
      await ctrl.start('view', 'ShowCertificate', cert);
      const view = await session.dialogs.next();
      const shown = await view.read();
      assert.equal(shown.kind, 'certificateView');
      assert.match(shown.fields.subject, /Диалоги Тест/);
      assert.equal(shown.fields.thumbprint.replace(/\s/g, '').toLowerCase(), thumbprintOf(cert));
      assert.deepEqual(unb64(shown.base64), unb64(cert));
      assert.equal(await ctrl.settled('view'), false, 'the call waits for the view');
      await view.press('close');
      assert.equal(await ctrl.outcome('view'), null);
    });

    await t.test('calls the dispatch layer refuses reject with its names and raise no box', async () => {
      const refusals = [
        ['too few arguments', ['SignFile', missing], 'DISP_E_BADPARAMCOUNT'],
        ['an object for a string', ['SaveTextToFile', { text: 'x' }, missing], 'DISP_E_TYPEMISMATCH'],
        ['a fraction for a string', ['SaveTextToFile', 1.5, missing], 'DISP_E_TYPEMISMATCH'],
      ];
      for (const [what, [method, ...args], name] of refusals) {
        await assert.rejects(ctrl.call(method, ...args), (e) => {
          assert.equal(e.name, name, what);
          assert.equal(e.isError, true);
          return true;
        });
      }
      assert.equal(fs.existsSync(missing), false, 'no refused SaveTextToFile ran');
      assert.equal(session.dialogs.pending, 0);
    });

    await t.test('a call after the boxes still works, and no dialog is left over', async () => {
      assert.equal(await ctrl.call('IsXMLParser'), true);
      assert.equal(session.dialogs.pending, 0);
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
