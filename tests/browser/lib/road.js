// The enrolment road as a CA's page walks it, through window.Morvell in a real browser: probe
// the parser and the provider, generate a request under a new PIN, have the profile's test CA
// issue it, install it, list it, sign and verify, encrypt and decrypt, each signing and
// decryption confirmed and unlocked with the PIN in the extension's dialogs. Shared by the
// Chromium and the Firefox tests; `session` is a ChromiumSession or a FirefoxSession.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PageControl, nextDialog, enterPin, b64, unb64, thumbprintOf, parseSignRes } = require('./harness');

const SAMPLE_REQUEST = path.resolve(__dirname, '../../fixtures/requests/sample.xml');

async function walkRoad(session, profile, server) {
  const page = await session.open(server.url);
  const ctrl = await PageControl.create(page);
  for (const method of ['GenerateRequest', 'InstallCertToStore', 'SignUTF8TextMsg', 'CheckSignature', 'DecryptMessage']) {
    assert.ok(ctrl.methods.includes(method), `the page's control has ${method}`);
  }

  // The same provider the command finds in this profile, reached through the page.
  const provider = profile.morvell(['call', 'GetGOSTCryptProvName']);
  assert.notEqual(provider, '');
  assert.equal(await ctrl.call('GetGOSTCryptProvName'), provider);
  assert.equal(await ctrl.call('IsXMLParser'), true);

  const container = `browser-road-${process.pid}`;
  const description = fs
    .readFileSync(SAMPLE_REQUEST, 'utf8')
    .replace(/<ContainerName>[^<]*<\/ContainerName>/, `<ContainerName>${container}</ContainerName>`);
  // The new key pair gets the PIN the user chooses.
  const pin = 'Пин-код 2027';
  await ctrl.start('request', 'GenerateRequest', description);
  const [newPin, asked] = await nextDialog(session, 'pin');
  assert.deepEqual(
    { origin: asked.origin, container: asked.container, purpose: asked.purpose, types: asked.types },
    { origin: server.origin, container, purpose: 'new', types: ['password', 'password'] },
  );
  await enterPin(newPin, pin);
  const request = await ctrl.outcome('request', 60000);
  assert.match(request, /^[A-Za-z0-9+/=\r\n]+$/);
  assert.equal(unb64(request)[0], 0x30, 'the request is one DER SEQUENCE');
  const cert = profile.issue(request);

  // Installing tells the user in a message box, and returns only once it is closed.
  await ctrl.start('install', 'InstallCertToStore', cert);
  const box = await session.dialogs.next();
  const shownBox = await box.read();
  assert.deepEqual(
    { kind: shownBox.kind, origin: shownBox.origin, icon: shownBox.icon, text: shownBox.text },
    { kind: 'messageBox', origin: server.origin, icon: 'information', text: 'Сертификат установлен в контейнер.' },
  );
  assert.equal(await ctrl.settled('install'), false, 'the call waits for the box');
  await box.press('ok');
  assert.equal(await ctrl.outcome('install'), true);

  const thumb = thumbprintOf(cert);
  const list = await ctrl.call('GetMyCertificates');
  const listed = [...list.matchAll(/<Certificate>(.*?)<\/Certificate>/gs)].map((m) => thumbprintOf(m[1]));
  assert.deepEqual(listed, [thumb]);
  assert.deepEqual(unb64(await ctrl.call('GetCertificateByThumbprint', thumb)), unb64(cert));
  assert.match(profile.morvell(['store', 'list', 'MY']), new RegExp(`^${thumb} `, 'm'));

  const text = Buffer.from('Договор № 17 от 22.12.2026: подписано в браузере\n', 'utf8');
  // Signing shows what is signed, by whom, for whom; then the key asks for its PIN.
  await ctrl.start('sign', 'SignUTF8TextMsg', b64(text), thumb, false);
  const [confirm, operation] = await nextDialog(session, 'operation');
  assert.equal(operation.origin, server.origin);
  assert.equal(operation.operation.text, text.toString('utf8'));
  assert.match(operation.operation.fields.subject, /Иванов Иван Иванович/);
  await confirm.press('allow');
  const [unlock, unlocking] = await nextDialog(session, 'pin');
  assert.equal(unlocking.purpose, 'unlock');
  assert.equal(unlocking.container, container);
  await enterPin(unlock, pin);
  const signed = await ctrl.outcome('sign', 60000);
  assert.notEqual(signed, '');
  const report = parseSignRes(await ctrl.call('CheckSignature', signed));
  assert.equal(report.valid, 'true');
  assert.deepEqual(report.content, text);
  assert.deepEqual(report.certs.map(thumbprintOf), [thumb]);

  const secret = Buffer.from('Секретный ответ удостоверяющему центру', 'utf8');
  const envelope = await ctrl.call('EncryptMessage', b64(secret), cert);
  assert.notEqual(envelope, '');
  assert.ok(!unb64(envelope).includes(secret), 'the envelope does not carry the text in the clear');
  await ctrl.start('decrypt', 'DecryptMessage', envelope);
  const [opening, decrypting] = await nextDialog(session, 'operation');
  assert.equal(decrypting.operation.fields.content !== undefined, true);
  assert.equal(decrypting.operation.text, null, 'an envelope has no text to show');
  await opening.press('allow');
  await enterPin((await nextDialog(session, 'pin'))[0], pin);
  assert.deepEqual(unb64(await ctrl.outcome('decrypt', 60000)), secret);

  assert.equal(session.dialogs.pending, 0, 'no other dialog was opened');
  return { page, ctrl, cert, thumb, pin, container };
}

module.exports = { walkRoad };
