// What the user is asked, in Chromium: every signing and decryption shown and confirmed in
// the extension's operation prompt, the consent prompt of an undecided site that admits one
// call only, PIN prompts, and the origins the extension refuses by itself for the rest of the
// session (a refusal, three cancels in a row, a sandboxed document). The dialogs are shown in
// Russian, as most users see them.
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
  enterPin,
  waitFor,
  b64,
  unb64,
  parseSignRes,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

async function rejectsWith(promise, name, check) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, name, e.message);
    if (check) check(e);
    return true;
  });
}

// The control reports a failed key operation in its own boxes: OK on each until the call ends.
// Their texts, in order.
async function closeBoxesUntilSettled(session, ctrl, slot) {
  const boxes = [];
  await waitFor(
    `call ${slot} to end`,
    async () => {
      if (session.dialogs.pending) {
        const [box, said] = await nextDialog(session, 'messageBox');
        boxes.push(said.text);
        await box.press('ok');
      }
      return ctrl.settled(slot);
    },
    60000,
  );
  return boxes;
}

const OPERATION_PARTS = ['operationTitle', 'operationFields', 'allow', 'cancel'];

test('prompts and refusals in Chromium', { timeout: 280000 }, async (t) => {
  const profile = new Profile();
  const servers = [];
  const serve = async (pages) => {
    const server = await servePage(pages);
    servers.push(server);
    return server;
  };
  let session = null;
  try {
    const allowed = await serve({
      '/': '<!doctype html><title>allowed</title>',
      '/sandboxed': {
        html: '<!doctype html><title>sandboxed</title><p>sandboxed</p>',
        headers: { 'content-security-policy': 'sandbox allow-scripts' },
      },
    });
    profile.morvell(['browser', 'allow', allowed.origin]);
    const thumb = profile.enrol('browser-prompts', 'CN=Подписант Тест,O=Morvell,C=RU');
    const cert = profile.morvell(['store', 'export', 'MY', thumb]);
    session = await ChromiumSession.launch(profile, { lang: 'ru' });
    const page = await session.open(allowed.url);
    const ctrl = await PageControl.create(page);

    await t.test('signing shows the text as text, the origin and the certificate; Cancel and Sign', async () => {
      const text = Buffer.from('Платёжное поручение № 7\n<b>не разметка</b> & <img src=x onerror=alert(1)>\n', 'utf8');
      await ctrl.start('cancelled', 'SignUTF8TextMsg', b64(text), thumb, false);
      const [prompt, shown] = await nextDialog(session, 'operation');
      assert.equal(shown.origin, allowed.origin);
      assert.equal(shown.operation.text, text.toString('utf8'));
      assert.equal(shown.operation.truncatedNote, false);
      assert.match(shown.operation.fields.subject, /Подписант Тест/);
      assert.match(shown.operation.fields.issuer, /Morvell Test CA/);
      assert.match(shown.operation.fields.validity, /2027/);
      assert.equal(shown.operation.fields.sha256, sha256(text));
      assert.equal(shown.focus, 'cancel', 'a stray Enter cancels');
      // The Russian interface: what users in Russia see by default.
      assert.deepEqual({ heading: shown.heading, allow: shown.allow }, { heading: 'Сайт просит подписать вашим ключом', allow: 'Подписать' });
      assert.equal(await prompt.page.evaluate(() => document.querySelector('#operationText *')), null, 'no markup made of the text');
      await prompt.expectLayout('operation', { shown: [...OPERATION_PARTS, 'operationText'], hidden: ['operationTruncated'] }, profile.screens);
      // A second request of the origin while its prompt is open is turned away, not queued.
      await rejectsWith(ctrl.call('IsXMLParser'), 'PromptOpen');
      await prompt.press('cancel');
      await rejectsWith(ctrl.outcome('cancelled'), 'UserCancelled', (e) => assert.equal(e.failureValue, ''));

      await ctrl.start('signed', 'SignUTF8TextMsg', b64(text), thumb, false);
      await (await nextDialog(session, 'operation'))[0].press('allow');
      const report = parseSignRes(await ctrl.call('CheckSignature', await ctrl.outcome('signed')));
      assert.equal(report.valid, 'true');
      assert.deepEqual(report.content, text);
    });

    await t.test('a long text is shown in part, binary data by size and digest, an envelope by size', async () => {
      const long = Buffer.from('Строка договора.\n'.repeat(6000), 'utf8'); // over 64 KiB
      const binary = Buffer.from([0xff, 0xfe, 0x00, 0x80, ...crypto.randomBytes(500)]);
      const envelope = await ctrl.call('EncryptMessage', b64('секрет'), cert);
      const cases = [
        ['a long text', 'SignUTF8TextMsg', [b64(long), thumb, false], { content: 'Текст', truncatedNote: true, sha256: sha256(long) }],
        ['binary data', 'SignUTF8TextMsg', [b64(binary), thumb, false], { content: 'Двоичные данные', text: null, sha256: sha256(binary) }],
        ['an envelope', 'DecryptMessage', [envelope], { content: 'Зашифрованное сообщение', text: null, heading: 'Сайт просит расшифровать вашим ключом' }],
      ];
      for (const [what, method, args, want] of cases) {
        await ctrl.start(what, method, ...args);
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.operation.fields.content, want.content, what);
        if ('truncatedNote' in want) {
          assert.equal(shown.operation.truncatedNote, true, what);
          assert.ok(long.toString('utf8').startsWith(shown.operation.text) && shown.operation.text.length < long.length, what);
          await prompt.expectLayout('operation', { shown: [...OPERATION_PARTS, 'operationText', 'operationTruncated'] }, profile.screens);
        }
        if ('text' in want) {
          assert.equal(shown.operation.text, want.text, what);
          await prompt.expectLayout('operation', { shown: OPERATION_PARTS, hidden: ['operationText', 'operationTruncated'] });
        }
        if (want.sha256) assert.equal(shown.operation.fields.sha256, want.sha256, what);
        if (want.heading) assert.equal(shown.heading, want.heading, what);
        await prompt.press('allow');
        const result = await ctrl.outcome(what, 60000);
        if (method === 'DecryptMessage') assert.equal(unb64(result).toString('utf8'), 'секрет');
        else assert.ok(parseSignRes(await ctrl.call('CheckSignature', result)).content.equals(what === 'binary data' ? binary : long));
      }
    });

    // A request for a new key pair in `container`, the description GenerateRequest reads.
    const requestFor = (container) => `<?xml version="1.0" encoding="UTF-8"?><root><Request><ContainerName>${container}</ContainerName>
        <OpenKey><ALG_ID>1</ALG_ID><Flags>0</Flags></OpenKey><DN><RDN oid="2.5.4.3" name="CommonName">PIN Тест</RDN></DN>
        <SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>1</KeySpec></SignAlgorithm></Request></root>`;
    // Has the test CA issue the request and installs the certificate: its thumbprint.
    const install = async (request) => {
      const issued = profile.issue(request);
      await ctrl.start('install', 'InstallCertToStore', issued);
      await (await nextDialog(session, 'messageBox'))[0].press('ok');
      assert.equal(await ctrl.outcome('install'), true);
      return crypto.createHash('sha1').update(unb64(issued)).digest('hex');
    };

    await t.test('"No PIN" makes a key that signs without asking', async () => {
      await ctrl.start('request', 'GenerateRequest', requestFor(`browser-nopin-${process.pid}`));
      await (await nextDialog(session, 'pin'))[0].press('pinNone');
      const thumbNoPin = await install(await ctrl.outcome('request', 60000));
      await ctrl.start('sign', 'SignUTF8TextMsg', b64('no pin'), thumbNoPin, false);
      await (await nextDialog(session, 'operation'))[0].press('allow');
      assert.notEqual(await ctrl.outcome('sign', 60000), '');
      assert.equal(session.dialogs.pending, 0, 'no PIN was asked');
    });

    await t.test('a PIN prompt: two fields that must match, or none; an unlock counts the tries', async () => {
      const container = `browser-pin-${process.pid}`;
      await ctrl.start('request', 'GenerateRequest', requestFor(container));
      const [prompt, shown] = await nextDialog(session, 'pin');
      assert.deepEqual(
        { origin: shown.origin, container: shown.container, purpose: shown.purpose, noPin: shown.noPin, types: shown.types },
        { origin: allowed.origin, container, purpose: 'new', noPin: true, types: ['password', 'password'] },
      );
      await prompt.expectLayout('pin', { shown: ['pin1', 'pin2Row', 'pinOk', 'pinNone', 'pinCancel'], hidden: ['pinTries', 'pinError'] }, profile.screens);
      await prompt.type('pin1', '1234');
      await prompt.type('pin2', '4321');
      await prompt.press('pinOk', { stays: true });
      const mismatch = await prompt.readUntil('the mismatch to show', (s) => s.error !== null);
      assert.equal(mismatch.error, 'PIN-коды не совпадают. Введите PIN-код ещё раз.');
      // One the provider could not take is turned down in the dialog too.
      await prompt.type('pin1', 'п'.repeat(129));
      await prompt.type('pin2', 'п'.repeat(129));
      await prompt.press('pinOk', { stays: true });
      await prompt.readUntil('the length error', (s) => s.error !== null && /256/.test(s.error));
      assert.equal(await ctrl.settled('request'), false, 'nothing was answered');
      await enterPin(prompt, '1234');
      const thumbPin = await install(await ctrl.outcome('request', 60000));

      // A wrong PIN fails the one operation; the next prompt has one try less.
      const sign = async (slot) => {
        await ctrl.start(slot, 'SignUTF8TextMsg', b64('pin'), thumbPin, false);
        await (await nextDialog(session, 'operation'))[0].press('allow');
        return nextDialog(session, 'pin');
      };
      const [first, asked] = await sign('wrong');
      assert.equal(asked.purpose, 'unlock');
      assert.deepEqual(asked.types, ['password']);
      await first.expectLayout('pin', { shown: ['pin1', 'pinTries', 'pinOk', 'pinCancel'], hidden: ['pin2Row', 'pinNone'] }, profile.screens);
      await enterPin(first, '0000');
      // The provider's failure is the call's own: a box, then its failure value.
      const boxes = await closeBoxesUntilSettled(session, ctrl, 'wrong');
      assert.equal(await ctrl.outcome('wrong'), '', `boxes: ${boxes}`);
      const [second, again] = await sign('right');
      assert.equal(again.triesLeft, asked.triesLeft - 1);
      await enterPin(second, '1234');
      assert.notEqual(await ctrl.outcome('right', 60000), '');

      const [third] = await sign('cancel-pin');
      await third.press('pinCancel');
      const cancelBoxes = await closeBoxesUntilSettled(session, ctrl, 'cancel-pin');
      await rejectsWith(ctrl.outcome('cancel-pin'), 'UserCancelled', (e) => assert.equal(e.failureValue, '', `boxes: ${cancelBoxes}`));
    });

    await t.test('a sandboxed document on an allowed host has no origin to allow', async () => {
      const sandboxed = await session.open(`${allowed.origin}/sandboxed`);
      assert.equal(await sandboxed.evaluate(() => self.origin), 'null');
      assert.equal(await sandboxed.evaluate(() => typeof Morvell), 'object', 'the page gets the API, and asks');
      await rejectsWith(PageControl.create(sandboxed), 'OriginNotAllowed');
      assert.equal(session.dialogs.pending, 0);
      await sandboxed.close();
    });

    await t.test('"Allow once" on an undecided site admits the one call that asked', async () => {
      const undecided = await serve();
      const other = await session.open(undecided.url);
      const guest = await PageControl.create(other); // describing asks nothing
      assert.equal(session.dialogs.pending, 0);
      const text = Buffer.from('Заявление на выпуск сертификата', 'utf8');
      await guest.start('once', 'SignUTF8TextMsg', b64(text), thumb, false);
      const [consent, shown] = await nextDialog(session, 'consent');
      assert.equal(shown.origin, undecided.origin);
      assert.equal(shown.operation.text, text.toString('utf8'), 'one dialog admits the site and shows the operation');
      assert.equal(shown.focus, 'refuse');
      await consent.expectLayout('consent', { shown: ['consentText', 'operationDetails', 'once', 'always', 'refuse'] }, profile.screens);
      await consent.press('once');
      // Checked from the allowed page: the guest's next call would be asked about again.
      assert.equal(parseSignRes(await ctrl.call('CheckSignature', await guest.outcome('once'))).valid, 'true');

      // The next call asks again, and a refusal sticks: on this page, after a reload, and
      // after the worker (and with it the host, which kept its own refusal) is gone.
      await guest.start('again', 'IsXMLParser');
      const [second, again] = await nextDialog(session, 'consent');
      assert.equal(again.operation, null, 'a call that signs nothing shows no operation');
      await second.expectLayout('consent', { shown: ['consentText', 'once', 'always', 'refuse'], hidden: ['operationDetails'] }, profile.screens);
      await second.press('refuse');
      await rejectsWith(guest.outcome('again'), 'OriginNotAllowed');
      await rejectsWith(guest.call('IsXMLParser'), 'OriginNotAllowed');
      await other.reload();
      await rejectsWith(PageControl.create(other), 'OriginNotAllowed');
      await session.stopWorker(other);
      await rejectsWith(PageControl.create(other), 'OriginNotAllowed');
      assert.equal(session.dialogs.pending, 0, 'no prompt again');
      assert.doesNotMatch(profile.morvell(['browser', 'list']), new RegExp(undecided.origin), 'nothing kept in the profile');
    });

    await t.test('three prompts cancelled in a row refuse the site for the session', async () => {
      const site = await serve();
      profile.morvell(['browser', 'allow', site.origin]);
      const tab = await session.open(site.url);
      const cancelling = await PageControl.create(tab);
      const cancelOperation = async (slot) => {
        await cancelling.start(slot, 'SignUTF8TextMsg', b64(slot), thumb, false);
        await (await nextDialog(session, 'operation'))[0].press('cancel');
        await rejectsWith(cancelling.outcome(slot), 'UserCancelled');
      };
      await cancelOperation('one');
      await cancelOperation('two');
      // An answer between the cancels starts the count again.
      await cancelling.start('allowed', 'SignUTF8TextMsg', b64('yes'), thumb, false);
      await (await nextDialog(session, 'operation'))[0].press('allow');
      assert.notEqual(await cancelling.outcome('allowed'), '');
      await cancelOperation('three');
      // A file dialog cancelled counts, and so does a prompt closed by its window.
      await cancelling.start('file', 'SaveTextToFile', 'x', 'x.txt');
      await (await nextDialog(session, 'fileDialog'))[0].press('fileCancel');
      await rejectsWith(cancelling.outcome('file'), 'UserCancelled', (e) => assert.equal(e.failureValue, false));
      await cancelling.start('closed', 'SignUTF8TextMsg', b64('closed'), thumb, false);
      const [closed] = await nextDialog(session, 'operation');
      await closed.page.close();
      await rejectsWith(cancelling.outcome('closed'), 'UserCancelled');

      await rejectsWith(cancelling.call('IsXMLParser'), 'OriginNotAllowed');
      await session.stopWorker(tab);
      await rejectsWith(PageControl.create(tab), 'OriginNotAllowed');
      assert.equal(session.dialogs.pending, 0);
      // Other sites are not touched.
      assert.equal(await ctrl.call('IsXMLParser'), true);
    });
  } finally {
    if (session) await session.close();
    for (const server of servers) await server.close();
    profile.cleanup();
  }
});
