// Message boxes and the certificate view raised by a call become extension dialogs in
// Chromium; the call completes only after the dialog is closed, by its button or by closing
// its window. What each dialog shows is checked as laid out on the screen, not only as text.
'use strict';

const assert = require('node:assert/strict');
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
  parseSignRes,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

// The sections of the dialog page; each dialog must show its own and none of the others.
const BOX_PARTS = ['boxCaption', 'boxText', 'ok'];
const VIEW_PARTS = ['certFields', 'close'];
const BAD_SIGNATURE = 'Подпись отсутствует или искажена.';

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

    await t.test('a box on bad input shows the origin and its text, and holds the call until OK', async () => {
      await ctrl.start('bad-signature', 'CheckSignature', '!!!');
      const box = await session.dialogs.next();
      const shown = await box.read();
      assert.deepEqual(
        { kind: shown.kind, origin: shown.origin, icon: shown.icon, text: shown.text, focus: shown.focus },
        { kind: 'messageBox', origin: server.origin, icon: 'exclamation', text: BAD_SIGNATURE, focus: 'ok' },
      );
      assert.notEqual(shown.caption, '');
      await box.expectLayout('messageBox', { shown: [...BOX_PARTS, 'boxIcon'] }, profile.screens);
      assert.equal(await ctrl.settled('bad-signature'), false, 'the call is still waiting on the box');
      await box.press('ok');
      assert.equal(parseSignRes(await ctrl.outcome('bad-signature')).valid, 'false');
    });

    await t.test('a box closed by its window rather than OK lets the call go on', async () => {
      await ctrl.start('closed-box', 'CheckSignature', '');
      const box = await session.dialogs.next();
      assert.equal((await box.read()).kind, 'messageBox');
      assert.equal(await ctrl.settled('closed-box'), false);
      await box.page.close();
      assert.equal(parseSignRes(await ctrl.outcome('closed-box')).valid, 'false');
    });

    // A certificate the page passes is marked as the page's; one of the user's is not.
    const views = [
      ['ShowCertificate', cert, true],
      ['ShowMyCertificate', thumb, false],
    ];
    for (const [method, arg, fromPage] of views) {
      await t.test(`${method} shows the certificate${fromPage ? ', marked as passed by the page' : ''}`, async () => {
        await ctrl.start(method, method, arg);
        const view = await session.dialogs.next();
        const shown = await view.read();
        assert.equal(shown.kind, 'certificateView');
        assert.equal(shown.origin, server.origin);
        assert.equal(shown.fromPage, fromPage);
        assert.match(shown.fields.subject, /Диалоги Тест/);
        assert.equal(shown.fields.thumbprint.replace(/\s/g, '').toLowerCase(), thumbprintOf(cert));
        assert.deepEqual(unb64(shown.base64), unb64(cert));
        const marked = fromPage ? { shown: [...VIEW_PARTS, 'certFromPage'] } : { shown: VIEW_PARTS, hidden: ['certFromPage'] };
        await view.expectLayout('certificateView', marked, profile.screens);
        assert.equal(await ctrl.settled(method), false, 'the call waits for the view');
        await view.press('close');
        assert.equal(await ctrl.outcome(method), null);
      });
    }

    await t.test('Escape closes a box as OK does', async () => {
      await ctrl.start('escaped', 'CheckSignature', '!!!');
      const box = await session.dialogs.next();
      await box.read();
      await box.key('Escape');
      await box.waitClosed();
      assert.equal(parseSignRes(await ctrl.outcome('escaped')).valid, 'false');
    });

    await t.test('calls the dispatch layer refuses reject with its names and raise no box', async () => {
      const refusals = [
        ['too few arguments', ['CheckSignature'], 'DISP_E_BADPARAMCOUNT'],
        ['an object for a string', ['ShowCertificate', { text: 'x' }], 'DISP_E_TYPEMISMATCH'],
        ['a fraction for a string', ['ShowCertificate', 1.5], 'DISP_E_TYPEMISMATCH'],
      ];
      for (const [what, [method, ...args], name] of refusals) {
        await assert.rejects(ctrl.call(method, ...args), (e) => {
          assert.equal(e.name, name, what);
          assert.equal(e.isError, true);
          return true;
        });
      }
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
