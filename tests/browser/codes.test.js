// What a page reads beside a result: the code and the message boxes of the call, the loader's
// view of the extension, the host and their versions.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, servePage, ChromiumSession } = require('./lib/harness');
const { LOADER, LOADER_PAGE, MANIFEST_VERSION, callIn, oldHost, dyingHost, setManifestHost, statusChecks } = require('./lib/codes');

requireBrowser(CHROMIUM);

test('codes beside results, and the loader, in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const server = await servePage(LOADER_PAGE);
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await ChromiumSession.launch(profile);
    const manifest = path.join(profile.root, 'chromium', 'NativeMessagingHosts', 'ru.morvell.host.json');
    const page = await session.open(server.url);
    const call = (options, method, ...args) => callIn(page, options, method, ...args);

    await t.test('without the host manifest the loader says host-missing', async () => {
      const saved = fs.readFileSync(manifest);
      fs.rmSync(manifest);
      try {
        const state = await page.evaluate(() => MorvellLoader.available());
        assert.equal(state.state, 'host-missing', JSON.stringify(state));
        assert.equal(state.code, 'HostUnavailable');
      } finally {
        fs.writeFileSync(manifest, saved);
      }
    });

    await t.test('with both, ready with their versions', async () => {
      const state = await page.evaluate(() => MorvellLoader.available());
      assert.equal(state.state, 'ready', JSON.stringify(state));
      assert.equal(state.extension, MANIFEST_VERSION);
      assert.match(state.host, /^\d+\.\d+\.\d+/);
      assert.equal(state.protocol, 2);
    });

    await t.test('a page without the extension is told extension-missing', async () => {
      const other = await session.context.newPage();
      await other.goto('about:blank');
      await other.addScriptTag({ content: LOADER });
      const state = await other.evaluate(() => MorvellLoader.available(200));
      assert.equal(state.state, 'extension-missing');
      assert.equal(state.code, 'ExtensionUnavailable');
      await other.close();
    });

    await statusChecks(t, session, call);

    const useHost = async (file) => {
      setManifestHost(manifest, file);
      await session.stopWorker(page);
    };
    const realHost = JSON.parse(fs.readFileSync(manifest, 'utf8')).path;

    await t.test('a host of another protocol: version-mismatch', async () => {
      await useHost(oldHost(profile.root));
      const state = await page.evaluate(() => MorvellLoader.available());
      assert.equal(state.state, 'version-mismatch', JSON.stringify(state));
      assert.equal(state.code, 'VersionMismatch');
    });

    await t.test('a host that dies during a call: HostCrashed', async () => {
      await useHost(dyingHost(profile.root));
      const outcome = await call({}, 'IsXMLParser');
      assert.equal(outcome.error.name, 'HostError');
      assert.equal(outcome.error.code, 'HostCrashed', JSON.stringify(outcome));
    });

    await t.test('the real host again: ready', async () => {
      await useHost(realHost);
      assert.equal((await call({}, 'IsXMLParser')).result, true);
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
