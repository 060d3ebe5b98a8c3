// Who may script the control from Chromium: allowed, denied and undecided origins, each a
// page on its own http://127.0.0.1:PORT, and the consent prompt's answers.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, servePage, ChromiumSession, PageControl, nextDialog } = require('./lib/harness');

requireBrowser(CHROMIUM);

async function refused(promise) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, 'OriginNotAllowed');
    assert.equal(e.isError, true, 'the page sees an Error');
    return true;
  });
}

test('origins in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const servers = [];
  const serve = async (pages) => {
    const server = await servePage(pages);
    servers.push(server);
    return server;
  };
  let session = null;
  try {
    const allowed = await serve();
    const denied = await serve();
    profile.morvell(['browser', 'allow', allowed.origin]);
    profile.morvell(['browser', 'deny', denied.origin]);
    session = await ChromiumSession.launch(profile);

    await t.test('a denied origin is refused with OriginNotAllowed and gets no prompt', async () => {
      const page = await session.open(denied.url);
      await refused(PageControl.create(page));
      assert.equal(session.dialogs.pending, 0);
    });

    await t.test('a deny stops a page that was allowed, and its call is not made', async () => {
      const page = await session.open(allowed.url);
      const ctrl = await PageControl.create(page);
      assert.equal(await ctrl.call('IsXMLParser'), true);
      profile.morvell(['browser', 'deny', allowed.origin]);
      // Made, the call would open the save dialog.
      await refused(ctrl.call('SaveTextToFile', 'denied', 'after.txt'));
      assert.equal(fs.existsSync(path.join(profile.home, 'after.txt')), false, 'the refused call wrote nothing');
      assert.equal(session.dialogs.pending, 0);
    });

    await t.test("answers do not pass through the page's window messages or reach its frames", async () => {
      const recorder = (name) =>
        `<script>window.__seen = [];
        for (const capture of [true, false])
          addEventListener('message', (e) => __seen.push(${JSON.stringify(name)} + ' ' + JSON.stringify(e.data)), capture);
        </script>`;
      const watched = await serve({
        '/': `<!doctype html><title>watched</title>${recorder('page')}<iframe src="/frame"></iframe>`,
        '/frame': `<!doctype html><title>frame</title>${recorder('frame')}`,
      });
      profile.morvell(['browser', 'allow', watched.origin]);
      const page = await session.open(watched.url);
      const ctrl = await PageControl.create(page);
      const provider = await ctrl.call('GetGOSTCryptProvName');
      assert.notEqual(provider, '');
      const frame = page.frames().find((f) => f.url().endsWith('/frame'));
      assert.ok(frame, 'the frame loaded');
      assert.deepEqual(await page.evaluate(() => window.__seen), []);
      assert.deepEqual(await frame.evaluate(() => window.__seen), []);
      assert.equal(await frame.evaluate(() => typeof window.Morvell), 'undefined', 'frames get no API');
    });

    await t.test("a frame of another origin cannot borrow the page's relay", async () => {
      const outsider = await serve('<!doctype html><title>outsider</title>');
      const host = await serve(`<!doctype html><title>host page</title><iframe src="${outsider.url}"></iframe>`);
      profile.morvell(['browser', 'allow', host.origin]);
      const page = await session.open(host.url);
      const frame = page.frames().find((f) => f.url() === outsider.url);
      assert.ok(frame, 'the outsider frame loaded');
      // What window.Morvell would send, posted by the frame to the allowed page.
      await frame.evaluate(() => {
        const channel = new MessageChannel();
        window.__answers = [];
        channel.port1.onmessage = (e) => window.__answers.push(e.data);
        parent.postMessage({ 'morvell:connect': true }, '*', [channel.port2]);
        channel.port1.postMessage({ id: 1, kind: 'call', method: 'GetGOSTCryptProvName', params: [] });
      });
      // Calls of the page itself, answered in order after anything relayed before them.
      const ctrl = await PageControl.create(page);
      assert.equal(await ctrl.call('IsXMLParser'), true);
      assert.equal(await ctrl.call('IsXMLParser'), true);
      assert.deepEqual(await frame.evaluate(() => window.__answers), []);
    });

    await t.test('the relay passes only what page.js makes; the host checks a file name again', async () => {
      const site = await serve();
      profile.morvell(['browser', 'allow', site.origin]);
      const page = await session.open(site.url);
      // Requests sent over a port of the page's own making, as any script of the page could.
      const answers = await page.evaluate(async (requests) => {
        const channel = new MessageChannel();
        const got = new Map();
        channel.port1.onmessage = (e) => got.set(e.data.id, e.data.error ? e.data.error.name : 'result');
        window.postMessage({ 'morvell:connect': true }, self.origin, [channel.port2]);
        requests.forEach((params, i) => channel.port1.postMessage({ id: i + 1, kind: 'call', method: 'SignFile', params }));
        for (let i = 0; i < 100 && got.size < requests.length; i++) await new Promise((r) => setTimeout(r, 50));
        return requests.map((_, i) => got.get(i + 1));
      }, [
        [{ name: 'a.txt', base64: 'QQ==', path: '/etc/passwd' }, 'x'],
        [{ name: 'a.txt' }, 'x'],
        [{ name: 'a.txt', base64: 5 }, 'x'],
        [['a.txt'], 'x'],
        [1.5, 'x'],
        [{ name: '../a.txt', base64: 'QQ==' }, 'x'],
        [{ name: 'a.txt', base64: '@@@@' }, 'x'],
      ]);
      assert.deepEqual(answers, ['BadRequest', 'BadRequest', 'BadRequest', 'BadRequest', 'BadRequest', 'PathNotAllowed', 'BadRequest']);
      assert.equal(session.dialogs.pending, 0);
    });

    // Describing the control touches nothing of the user's: an undecided site is asked at its
    // first call.
    const undecidedCall = async () => {
      const undecided = await serve();
      const page = await session.open(undecided.url);
      const ctrl = await PageControl.create(page);
      assert.equal(session.dialogs.pending, 0, 'describing asks nothing');
      await ctrl.start('first', 'IsXMLParser');
      const [prompt, shown] = await nextDialog(session, 'consent');
      assert.deepEqual({ origin: shown.origin, operation: shown.operation, focus: shown.focus }, { origin: undecided.origin, operation: null, focus: 'refuse' });
      return { undecided, page, ctrl, prompt };
    };

    await t.test('an undecided origin is asked; "allow once" serves that call without keeping it', async () => {
      const { undecided, ctrl, prompt } = await undecidedCall();
      await prompt.press('once');
      assert.equal(await ctrl.outcome('first'), true);
      assert.doesNotMatch(profile.morvell(['browser', 'list']), new RegExp(undecided.origin));
      await ctrl.start('second', 'IsXMLParser');
      await (await nextDialog(session, 'consent'))[0].press('once');
      assert.equal(await ctrl.outcome('second'), true, 'the next call is asked about again');
    });

    await t.test('"always" keeps the origin allowed in the profile', async () => {
      const { undecided, ctrl, prompt } = await undecidedCall();
      await prompt.press('always');
      assert.equal(await ctrl.outcome('first'), true);
      assert.equal(await ctrl.call('IsXMLParser'), true);
      assert.equal(session.dialogs.pending, 0, 'not asked again');
      assert.match(profile.morvell(['browser', 'list']), new RegExp(`^allow ${undecided.origin}$`, 'm'));
    });

    await t.test('a deny written while the prompt is open wins over "always"', async () => {
      const { undecided, ctrl, prompt } = await undecidedCall();
      profile.morvell(['browser', 'deny', undecided.origin]);
      await prompt.press('always');
      await refused(ctrl.outcome('first'));
      assert.match(profile.morvell(['browser', 'list']), new RegExp(`^deny ${undecided.origin}$`, 'm'));
    });

    const refusals = [
      ['pressing Refuse', (prompt) => prompt.press('refuse')],
      ['closing the prompt', (prompt) => prompt.page.close()],
      ['pressing Escape', async (prompt) => {
        await prompt.key('Escape');
        await prompt.waitClosed();
      }],
    ];
    for (const [how, answer] of refusals) {
      await t.test(`${how} refuses the origin, and it is not asked again`, async () => {
        const { undecided, page, ctrl, prompt } = await undecidedCall();
        await answer(prompt);
        await refused(ctrl.outcome('first'));
        await refused(PageControl.create(page));
        assert.equal(session.dialogs.pending, 0, 'no second prompt');
        assert.doesNotMatch(profile.morvell(['browser', 'list']), new RegExp(undecided.origin));
      });
    }
  } finally {
    if (session) await session.close();
    for (const server of servers) await server.close();
    profile.cleanup();
  }
});
