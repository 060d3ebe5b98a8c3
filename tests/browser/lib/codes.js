// What the code tests share in either browser: the page kit's loader, a call that comes back
// as plain data with the control's lastStatus, and fake hosts written into a profile.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const LOADER = fs.readFileSync(path.join(__dirname, '../../../host/browser/sdk/morvell.js'), 'utf8');
const MANIFEST_VERSION = JSON.parse(
  fs.readFileSync(path.join(__dirname, '../../../host/browser/extension/manifest.json'), 'utf8'),
).version;

// A page that only loads the loader.
const LOADER_PAGE = `<!doctype html><meta charset="utf-8"><script>${LOADER}</script><p>codes</p>`;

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
    // A control that could not be made is an outcome too, not a wait without end.
    .catch((e) => ({ error: { name: e.name, code: e.code, message: e.message, created: false } }))
    .then((outcome) => {
      window.__done = JSON.parse(JSON.stringify(outcome));
    });
  return true;
}

// Calls `method` in `page` and waits for its outcome (Playwright and Puppeteer alike).
async function callIn(page, options, method, ...args) {
  await page.evaluate(pageCall, [options, method, args]);
  return page.waitForFunction(() => window.__done).then((h) => h.jsonValue());
}

// A native host in node at `dir`/`name`: each frame it reads goes to onFrame(message, send).
function fakeHost(dir, name, onFrame) {
  const file = path.join(dir, name);
  fs.writeFileSync(
    file,
    `#!${process.execPath}\n` +
      `let buf = Buffer.alloc(0);\n` +
      `const send = (m) => { const b = Buffer.from(JSON.stringify(m)); const h = Buffer.alloc(4); h.writeUInt32LE(b.length); process.stdout.write(Buffer.concat([h, b])); };\n` +
      `process.stdin.on('data', (d) => { buf = Buffer.concat([buf, d]); while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) { const n = buf.readUInt32LE(0); const m = JSON.parse(buf.subarray(4, 4 + n)); buf = buf.subarray(4 + n); (${onFrame})(m, send); } });\n`,
    { mode: 0o755 },
  );
  return file;
}

// Hosts that are not ours to fix: one of another protocol, one that dies during a call.
const oldHost = (dir) =>
  fakeHost(dir, 'old-host', (m, send) => send({ id: m.id, error: { name: 'VersionMismatch', message: 'protocol 1 here' } }));
const dyingHost = (dir) =>
  fakeHost(dir, 'dying-host', (m, send) => {
    if (m.hello) send({ id: m.id, result: { host: '0.0.0', protocol: 2 } });
    else process.kill(process.pid, 'SIGSEGV');
  });

// Points the manifest at `file`; returns the host it named before.
function setManifestHost(manifest, file) {
  const text = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  const before = text.path;
  text.path = file;
  fs.writeFileSync(manifest, JSON.stringify(text));
  return before;
}

// Whether a process that descends from `ancestor` runs `file` (a host started by that browser).
function runsUnder(ancestor, file) {
  const parentOf = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      return 0;
    }
  };
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (!cmdline.includes(file)) continue;
    for (let pid = parentOf(entry); pid > 1; pid = parentOf(pid)) if (pid === ancestor) return true;
  }
  return false;
}

const assert = require('node:assert/strict');
const { nextDialog } = require('./harness');

// The codes after a call, alike in either browser: a failed call keeps its result beside its
// code and box text, and with errors: "throw" it rejects with both. `call(options, method,
// ...args)` runs in the browser's page.
async function statusChecks(t, session, call) {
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
}

module.exports = {
  LOADER,
  LOADER_PAGE,
  MANIFEST_VERSION,
  pageCall,
  callIn,
  fakeHost,
  oldHost,
  dyingHost,
  setManifestHost,
  runsUnder,
  statusChecks,
};
