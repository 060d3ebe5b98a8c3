// A page that goes away while its call waits on a dialog, in Chromium: the dialog closes by
// itself, nothing is done for the page that is gone, the site is not held to have refused
// anything, and the host goes on serving the next page.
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
  nextDialog,
  b64,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

test('a page leaving during a prompt in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const servers = [];
  let session = null;
  try {
    const allowed = await servePage({ '/': '<!doctype html><title>signing</title>', '/next': '<!doctype html><title>next</title>' });
    const undecided = await servePage({ '/': '<!doctype html><title>undecided</title>', '/next': '<!doctype html><title>next</title>' });
    servers.push(allowed, undecided);
    profile.morvell(['browser', 'allow', allowed.origin]);
    const thumb = profile.enrol('browser-navigate', 'CN=Уходящий Тест,O=Morvell,C=RU');
    session = await ChromiumSession.launch(profile);

    // Each way a page can go, more times than the cancels that would refuse a site.
    const leaving = [
      ['navigates away', (page) => page.goto(`${allowed.url}next`)],
      ['reloads', (page) => page.reload()],
      ['navigates away again', (page) => page.goto(`${allowed.url}next`)],
      ['is closed', (page) => page.close()],
    ];
    for (const [how, leave] of leaving) {
      await t.test(`an operation prompt closes when its page ${how}, and signs nothing`, async () => {
        const page = await session.open(allowed.url);
        const ctrl = await PageControl.create(page);
        await ctrl.start('sign', 'SignUTF8TextMsg', b64(Buffer.from('не для этой страницы')), thumb, false);
        const [prompt] = await nextDialog(session, 'operation');
        await leave(page);
        assert.equal(await prompt.waitClosed(), true, 'the prompt closes by itself');
        assert.equal(session.dialogs.pending, 0);
      });
    }

    await t.test('the site is still allowed and the host still serves it', async () => {
      const page = await session.open(allowed.url);
      const ctrl = await PageControl.create(page);
      assert.equal(await ctrl.call('IsXMLParser'), true);
      await ctrl.start('sign', 'SignUTF8TextMsg', b64(Buffer.from('теперь да')), thumb, false);
      const [prompt] = await nextDialog(session, 'operation');
      await prompt.press('allow');
      assert.notEqual(await ctrl.outcome('sign'), '');
      assert.match(profile.morvell(['browser', 'list']), new RegExp(allowed.origin));
    });

    await t.test('a consent prompt closes with its page and leaves the site undecided', async () => {
      const page = await session.open(undecided.url);
      const ctrl = await PageControl.create(page);
      await ctrl.start('first', 'IsXMLParser');
      const [prompt] = await nextDialog(session, 'consent');
      await page.goto(`${undecided.url}next`);
      assert.equal(await prompt.waitClosed(), true);
      assert.doesNotMatch(profile.morvell(['browser', 'list']), new RegExp(undecided.origin));
      // Asked again on the next call, not refused: nobody answered the first prompt.
      const again = await PageControl.create(page);
      await again.start('second', 'IsXMLParser');
      const [next] = await nextDialog(session, 'consent');
      await next.press('once');
      assert.equal(await again.outcome('second'), true);
    });
  } finally {
    if (session) await session.close();
    for (const s of servers) await s.close();
    profile.cleanup();
  }
});
