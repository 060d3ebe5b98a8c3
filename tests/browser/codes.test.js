// What a page reads beside a result: the code and the message boxes of the call, the loader's
// view of the extension, the host and their versions.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, servePage, ChromiumSession, nextDialog } = require('./lib/harness');

requireBrowser(CHROMIUM);

const LOADER = fs.readFileSync(path.join(__dirname, '../../host/browser/sdk/morvell.js'), 'utf8');
const MANIFEST_VERSION = JSON.parse(
  fs.readFileSync(path.join(__dirname, '../../host/browser/extension/manifest.json'), 'utf8'),
).version;

// In the page: a call's outcome as plain data, and the control's lastStatus after it.
function pageCall([options, method, args]) {
  window.__ctrls = window.__ctrls || {};
  const key = JSON.stringify(options);
  window.__ctrls[key] = window.__ctrls[key] || MorvellLoader.create(options);
  window.__done = null;
  window.__ctrls[key]
    .then((ctrl) =>
      ctrl[method](...args).then(
        (result) => ({ result, status: ctrl.lastStatus }),
        (e) => ({ error: { name: e.name, code: e.code, messages: e.messages, result: e.result }, status: ctrl.lastStatus }),
      ),
    )
    .then((outcome) => {
      window.__done = JSON.parse(JSON.stringify(outcome));
    });
  return true;
}

test('codes beside results, and the loader, in Chromium', { timeout: 240000 }, async (t) => {
  const profile = new Profile();
  const html = `<!doctype html><meta charset="utf-8"><script>${LOADER}</script><p>codes</p>`;
  const server = await servePage(html);
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await ChromiumSession.launch(profile);
    const manifest = path.join(profile.root, 'chromium', 'NativeMessagingHosts', 'ru.morvell.host.json');
    const page = await session.open(server.url);
    const call = async (options, method, ...args) => {
      await page.evaluate(pageCall, [options, method, args]);
      return page.waitForFunction(() => window.__done).then((h) => h.jsonValue());
    };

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

    await t.test('a failed call keeps its result; lastStatus has the code and the box', async () => {
      const pending = call({}, 'CheckSignature', 'aGVsbG8=');
      const [box, shown] = await nextDialog(session, 'messageBox');
      assert.equal(shown.text, 'Подпись отсутствует или искажена.');
      await box.press('ok');
      const outcome = await pending;
      assert.match(outcome.result, /<Valid>false<\/Valid>/);
      assert.deepEqual(outcome.status, {
        method: 'CheckSignature',
        code: 'SignatureInvalid',
        messages: ['Подпись отсутствует или искажена.'],
      });
      const fine = await call({}, 'IsXMLParser');
      assert.equal(fine.result, true);
      assert.deepEqual(fine.status, { method: 'IsXMLParser', code: 'Ok', messages: [] });
    });

    await t.test('with errors: "throw" a failed call rejects with its code and result', async () => {
      const outcome = await call({ errors: 'throw' }, 'EncryptMessage', 'aGVsbG8=', '');
      assert.deepEqual(outcome.error, { name: 'NoRecipient', code: 'NoRecipient', messages: [], result: '' });
      assert.equal(outcome.status.code, 'NoRecipient');
      const fine = await call({ errors: 'throw' }, 'IsXMLParser');
      assert.equal(fine.result, true);
    });

    // Hosts that are not ours to fix: one of another protocol, one that dies during a call.
    const fakeHost = (name, onFrame) => {
      const file = path.join(profile.root, name);
      fs.writeFileSync(
        file,
        `#!${process.execPath}\n` +
          `let buf = Buffer.alloc(0);\n` +
          `const send = (m) => { const b = Buffer.from(JSON.stringify(m)); const h = Buffer.alloc(4); h.writeUInt32LE(b.length); process.stdout.write(Buffer.concat([h, b])); };\n` +
          `process.stdin.on('data', (d) => { buf = Buffer.concat([buf, d]); while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) { const n = buf.readUInt32LE(0); const m = JSON.parse(buf.subarray(4, 4 + n)); buf = buf.subarray(4 + n); (${onFrame})(m, send); } });\n`,
        { mode: 0o755 },
      );
      return file;
    };
    const useHost = async (file) => {
      const text = JSON.parse(fs.readFileSync(manifest, 'utf8'));
      text.path = file;
      fs.writeFileSync(manifest, JSON.stringify(text));
      await session.stopWorker(page);
    };
    const realHost = JSON.parse(fs.readFileSync(manifest, 'utf8')).path;

    await t.test('a host of another protocol: version-mismatch', async () => {
      await useHost(
        fakeHost('old-host', (m, send) =>
          send({ id: m.id, error: { name: 'VersionMismatch', message: 'protocol 1 here' } }),
        ),
      );
      const state = await page.evaluate(() => MorvellLoader.available());
      assert.equal(state.state, 'version-mismatch', JSON.stringify(state));
      assert.equal(state.code, 'VersionMismatch');
    });

    await t.test('a host that dies during a call: HostCrashed', async () => {
      await useHost(
        fakeHost('dying-host', (m, send) => {
          if (m.hello) send({ id: m.id, result: { host: '0.0.0', protocol: 2 } });
          else process.kill(process.pid, 'SIGSEGV');
        }),
      );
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
