// The codes a page meets in Firefox: the loader's view of the extension and the host with their
// versions, lastStatus after a message box, errors: "throw", and hosts of another protocol or
// that die during a call. Firefox keeps the host while a page uses it, so a host is changed by
// closing the page and opening another.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { FIREFOX, requireBrowser, Profile, servePage, FirefoxSession, waitFor } = require('./lib/harness');
const { LOADER, LOADER_PAGE, MANIFEST_VERSION, callIn, oldHost, dyingHost, setManifestHost, runsUnder, statusChecks } = require('./lib/codes');

requireBrowser(FIREFOX);

test('codes beside results, and the loader, in Firefox', { timeout: 280000 }, async (t) => {
  const profile = new Profile();
  const server = await servePage(LOADER_PAGE);
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await FirefoxSession.launch(profile);
    const manifest = path.join(profile.home, '.mozilla', 'native-messaging-hosts', 'ru.morvell.host.json');
    let page = await session.open(server.url);
    const call = (options, method, ...args) => callIn(page, options, method, ...args);
    // The loader sees the extension once its content script has run.
    const available = (ms) => page.evaluate((wait) => MorvellLoader.available(wait), ms);

    await t.test('without the host manifest the loader says host-missing', async () => {
      const saved = fs.readFileSync(manifest);
      fs.rmSync(manifest);
      try {
        const state = await available();
        assert.equal(state.state, 'host-missing', JSON.stringify(state));
        assert.equal(state.code, 'HostUnavailable');
      } finally {
        fs.writeFileSync(manifest, saved);
      }
    });

    // With its last page gone the extension lets the host go; a page opened before that would
    // keep the old host, so the next page waits until its process has ended.
    const firefox = session.browser.process().pid;
    const reopen = async (running) => {
      await page.close();
      if (running) await waitFor(`${running} to end`, () => !runsUnder(firefox, running));
      page = await session.open(server.url);
    };

    await t.test('with both, ready with their versions', async () => {
      await reopen(null);
      const state = await available();
      assert.equal(state.state, 'ready', JSON.stringify(state));
      assert.equal(state.extension, MANIFEST_VERSION);
      assert.match(state.host, /^\d+\.\d+\.\d+/);
      assert.equal(state.protocol, 2);
    });

    await t.test('a page without the extension is told extension-missing', async () => {
      const other = await session.browser.newPage();
      await other.goto('about:blank');
      await other.addScriptTag({ content: LOADER });
      const state = await other.evaluate(() => MorvellLoader.available(200));
      assert.equal(state.state, 'extension-missing', JSON.stringify(state));
      assert.equal(state.code, 'ExtensionUnavailable');
      await other.close();
    });

    await statusChecks(t, session, call);

    let realHost;
    const useHost = async (file) => {
      const before = setManifestHost(manifest, file);
      if (!realHost) realHost = before;
      await reopen(before);
    };

    await t.test('a host of another protocol: version-mismatch', async () => {
      await useHost(oldHost(profile.root));
      const state = await available();
      assert.equal(state.state, 'version-mismatch', JSON.stringify(state));
      assert.equal(state.code, 'VersionMismatch');
    });

    await t.test('a host that dies during a call: HostCrashed', async () => {
      await useHost(dyingHost(profile.root));
      const outcome = await call({}, 'IsXMLParser');
      assert.equal(outcome.error.name, 'HostError', JSON.stringify(outcome));
      assert.equal(outcome.error.code, 'HostCrashed', JSON.stringify(outcome));
    });

    await t.test('the real host again: ready', async () => {
      await useHost(realHost);
      assert.equal((await available()).state, 'ready');
      assert.equal((await call({}, 'IsXMLParser')).result, true);
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
