// Answers larger than one native-messaging frame may be (1 MiB) reach the page whole: the host
// sends them in parts and the extension joins them.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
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
  unb64,
  thumbprintOf,
  parseSignRes,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

test('a signed message and its report over 1 MiB arrive whole in Chromium', { timeout: 240000 }, async () => {
  const profile = new Profile();
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    const thumb = profile.enrol('browser-large', 'CN=Large Signer,O=Morvell,C=RU');
    session = await ChromiumSession.launch(profile);
    const page = await session.open(server.url);
    const ctrl = await PageControl.create(page);

    // Random bytes, so that a lost, repeated or reordered part cannot go unnoticed.
    const data = crypto.randomBytes(1200 * 1024);
    await ctrl.start('signed', 'SignUTF8TextMsg', b64(data), thumb, false);
    const [prompt, shown] = await nextDialog(session, 'operation');
    assert.equal(shown.operation.fields.sha256, crypto.createHash('sha256').update(data).digest('hex'));
    await prompt.press('allow');
    const signed = await ctrl.outcome('signed', 60000);
    assert.ok(signed.length > 1 << 20, `the signed message (${signed.length} characters) is over 1 MiB`);
    assert.match(signed, /^[A-Za-z0-9+/=\r\n]+$/);
    assert.ok(unb64(signed).includes(data), 'the signed message carries the data');

    const text = await ctrl.call('CheckSignature', signed);
    assert.ok(text.length > 1 << 20, `the report (${text.length} characters) is over 1 MiB`);
    assert.ok(text.endsWith('</root>'));
    const report = parseSignRes(text);
    assert.equal(report.valid, 'true');
    assert.ok(report.content.equals(data), 'the report carries the data unchanged');
    assert.deepEqual(report.certs.map(thumbprintOf), [thumb]);

    // The port is still good after the parts.
    assert.equal(await ctrl.call('IsXMLParser'), true);
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
