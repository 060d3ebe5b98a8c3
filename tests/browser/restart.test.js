// The browser stops the extension's service worker when it likes, and a host can die: a page's
// control keeps working across both, and a call caught in flight fails with a clear error
// instead of hanging.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, servePage, ChromiumSession, PageControl, nextDialog, waitFor } = require('./lib/harness');

requireBrowser(CHROMIUM);


test('the worker and the host stopped mid-session in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    const provider = profile.morvell(['call', 'GetGOSTCryptProvName']);
    session = await ChromiumSession.launch(profile);
    const page = await session.open(server.url);
    const ctrl = await PageControl.create(page);
    // A box that the call waits on, to have a call in flight.
    const startWaitingCall = async (slot) => {
      await ctrl.start(slot, 'CheckSignature', '');
      const box = await session.dialogs.next();
      assert.equal((await box.read()).text, 'Подпись отсутствует или искажена.');
      return box;
    };

    const hostAfter = async (gone) => {
      await waitFor('the old host to exit', () => !profile.hostPids().includes(gone));
      const pids = profile.hostPids();
      assert.equal(pids.length, 1, `one host serves the profile (${pids})`);
      return pids[0];
    };

    assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
    let [host] = profile.hostPids();
    assert.ok(host, 'a host process serves the page');

    await t.test('after the worker is stopped, the same control calls through a new host', async () => {
      await session.stopWorker(page);
      assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
      host = await hostAfter(host);
    });

    await t.test('a call waiting on a box when the worker stops fails, and its box goes away', async () => {
      const box = await startWaitingCall('stopped');
      await session.stopWorker(page);
      await assert.rejects(ctrl.outcome('stopped'), (e) => {
        assert.equal(e.name, 'HostError');
        assert.match(e.message, /stopped during the call/);
        return true;
      });
      await box.waitClosed();
      assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
      host = await hostAfter(host);
    });

    await t.test('a file dialog open when the worker stops goes away, and its call fails', async () => {
      await ctrl.start('choosing', 'SaveTextToFile', 'x', 'x.txt');
      const [picker] = await nextDialog(session, 'fileDialog');
      await session.stopWorker(page);
      await assert.rejects(ctrl.outcome('choosing'), { name: 'HostError' });
      await picker.waitClosed();
      assert.equal(fs.existsSync(path.join(profile.home, 'x.txt')), false);
      assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
      host = await hostAfter(host);
    });

    await t.test('the restarted worker still shows boxes and waits for them', async () => {
      const box = await startWaitingCall('again');
      assert.equal(await ctrl.settled('again'), false);
      await box.press('ok');
      assert.match(await ctrl.outcome('again'), /<Valid>false<\/Valid>/);
    });

    await t.test('a host that dies mid-call fails the call; the next call starts another', async () => {
      const box = await startWaitingCall('killed');
      process.kill(host, 'SIGKILL');
      await assert.rejects(ctrl.outcome('killed'), (e) => {
        assert.equal(e.name, 'HostError');
        assert.match(e.message, /Native host has exited/);
        return true;
      });
      await box.waitClosed();
      assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
      host = await hostAfter(host);
      assert.equal(session.dialogs.pending, 0);
    });

    await t.test('a host that cannot be found fails each call clearly until it is back', async () => {
      const manifest = path.join(profile.root, 'chromium', 'NativeMessagingHosts', 'ru.morvell.host.json');
      const saved = fs.readFileSync(manifest);
      fs.unlinkSync(manifest);
      process.kill(host, 'SIGKILL');
      await waitFor('the host to exit', () => profile.hostPids().length === 0);
      // The first call may still meet the killed host's port; the ones after it cannot.
      await assert.rejects(ctrl.call('GetGOSTCryptProvName'), { name: 'HostError' });
      for (let i = 0; i < 2; i++) {
        await assert.rejects(ctrl.call('GetGOSTCryptProvName'), (e) => {
          assert.equal(e.name, 'HostError');
          assert.match(e.message, /Specified native messaging host not found/);
          return true;
        });
      }
      fs.writeFileSync(manifest, saved);
      assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
    });

    await t.test('closing the last page that uses it lets the host go', async () => {
      await page.close();
      await waitFor('the host to exit', () => profile.hostPids().length === 0);
      const again = await session.open(server.url);
      const fresh = await PageControl.create(again);
      assert.equal(await fresh.call('GetGOSTCryptProvName'), provider);
      assert.equal(profile.hostPids().length, 1);
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
