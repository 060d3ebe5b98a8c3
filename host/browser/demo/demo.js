// The demo CA's page script: the enrolment road as a CA's page walks it, through window.Morvell
// only, each step's result shown as it comes.
'use strict';

const form = document.getElementById('form');
const steps = document.getElementById('steps');
form.elements.container.value = 'morvell-demo-' + Date.now().toString(36);

function xmlText(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// The key pairs the form offers. Each is an exchange pair, which signs and decrypts: ALG_ID
// and Flags are CryptGenKey's (the key length in the high 16 bits), OID the request's signature.
const KEYS = {
  'gost2012-256': { algId: 43590 /* CALG_DH_GR3410_12_256_SF */, flags: 256 << 16, oid: '1.2.643.7.1.1.3.2' },
  'gost2001': { algId: 1 /* AT_KEYEXCHANGE */, flags: 0, oid: '1.2.643.2.2.3' },
};

// The request description GenerateRequest reads: a key pair of the chosen kind in a new
// container, the subject's names, key usage and extended key usage, and the signature that
// fits the key (GOST R 34.11-2012 / 34.10-2012 256 bit, or GOST R 34.11-94 / 34.10-2001).
function requestXml(f) {
  const key = KEYS[f.key.value] || KEYS['gost2012-256'];
  const rdn = (oid, name, value) =>
    value ? `\t\t\t<RDN oid="${oid}" name="${name}">${xmlText(value)}</RDN>\n` : '';
  return '<?xml version="1.0" encoding="UTF-8"?>\n<root>\n\t<Request>\n' +
    `\t\t<ContainerName>${xmlText(f.container.value)}</ContainerName>\n` +
    `\t\t<OpenKey>\n\t\t\t<ALG_ID>${key.algId}</ALG_ID>\n\t\t\t<Flags>${key.flags}</Flags>\n\t\t</OpenKey>\n` +
    '\t\t<DN>\n' +
    rdn('2.5.4.3', 'CommonName', f.cn.value) +
    rdn('2.5.4.4', 'SurName', f.sn.value) +
    rdn('2.5.4.42', 'GivenName', f.given.value) +
    rdn('2.5.4.10', 'Organization', f.o.value) +
    rdn('2.5.4.7', 'Locality', f.l.value) +
    rdn('2.5.4.6', 'Country', f.c.value) +
    rdn('1.2.840.113549.1.9.1', 'EMail', f.email.value) +
    '\t\t</DN>\n' +
    '\t\t<CertExtensions>\n' +
    '\t\t\t<KeyUsage critical="true">\n' +
    '\t\t\t\t<KeyUsageItem value="128" name="Цифровая подпись">1</KeyUsageItem>\n' +
    '\t\t\t\t<KeyUsageItem value="64" name="Неотрекаемость">1</KeyUsageItem>\n' +
    '\t\t\t\t<KeyUsageItem value="32" name="Шифрование ключей">1</KeyUsageItem>\n' +
    '\t\t\t\t<KeyUsageItem value="16" name="Шифрование данных">1</KeyUsageItem>\n' +
    '\t\t\t</KeyUsage>\n' +
    '\t\t\t<EnhKeyUsage critical="false">\n' +
    '\t\t\t\t<EnhKeyUsageItem name="Проверка подлинности клиента">1.3.6.1.5.5.7.3.2</EnhKeyUsageItem>\n' +
    '\t\t\t\t<EnhKeyUsageItem name="Защищенная электронная почта">1.3.6.1.5.5.7.3.4</EnhKeyUsageItem>\n' +
    '\t\t\t</EnhKeyUsage>\n' +
    '\t\t</CertExtensions>\n' +
    `\t\t<SignAlgorithm>\n\t\t\t<OID>${key.oid}</OID>\n\t\t\t<KeySpec>1</KeySpec>\n\t\t</SignAlgorithm>\n` +
    '\t</Request>\n</root>\n';
}

function utf8ToBase64(text) {
  let binary = '';
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
  return btoa(binary);
}

function base64ToBytes(b64) {
  const binary = atob(b64.replace(/[^A-Za-z0-9+/=]/g, ''));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

async function sha1Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-1', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// step: runs one step of the road, showing its name, its state and its result.
async function step(name, work) {
  const li = document.createElement('li');
  const state = document.createElement('span');
  state.className = 'state run';
  state.textContent = 'running';
  li.append(name + ' — ', state);
  steps.append(li);
  try {
    const result = await work();
    state.className = 'state ok';
    state.textContent = 'done';
    const pre = document.createElement('pre');
    pre.textContent = typeof result === 'string' ? result : JSON.stringify(result);
    li.append(pre);
    return result;
  } catch (e) {
    state.className = 'state fail';
    state.textContent = e.name === 'UserCancelled' ? 'cancelled by you' : `failed: ${e.name}: ${e.message}`;
    throw e;
  }
}

function expect(condition, what) {
  if (!condition) {
    const e = new Error(what);
    e.name = 'Unexpected';
    throw e;
  }
}

async function walk() {
  steps.textContent = '';
  const f = form.elements;
  const ctrl = await step('Morvell.create()', async () => {
    const c = await Morvell.create();
    return c;
  });
  const parser = await step('IsXMLParser()', () => ctrl.IsXMLParser());
  expect(parser === true, 'the XML parser is not installed');
  const provider = await step('GetGOSTCryptProvName()', () => ctrl.GetGOSTCryptProvName());
  expect(provider !== '', 'no GOST provider is installed');

  const request = await step(`GenerateRequest(requestXML) — a ${f.key.selectedOptions[0].textContent} key`,
    () => ctrl.GenerateRequest(requestXml(f)));
  expect(request !== '', 'the request was not made');

  const cert = await step('POST /issue (the test CA issues the certificate)', async () => {
    const response = await fetch('/issue', { method: 'POST', body: request });
    const text = await response.text();
    if (!response.ok) {
      const e = new Error(text.trim());
      e.name = `HTTP ${response.status}`;
      throw e;
    }
    return text.trim();
  });

  const installed = await step('InstallCertToStore(Cert)', () => ctrl.InstallCertToStore(cert));
  expect(installed === true, 'the certificate was not installed');

  // The list holds each certificate's Base64; the signer is named by its SHA-1 thumbprint.
  const bare = (b64) => b64.replace(/[^A-Za-z0-9+/=]/g, '');
  const list = await step('GetMyCertificates()', () => ctrl.GetMyCertificates());
  expect(bare(list).includes(bare(cert)), 'the list does not hold the new certificate');
  const thumbprint = await sha1Hex(base64ToBytes(cert));

  const message = utf8ToBase64(f.text.value);
  const signed = await step(`SignUTF8TextMsg(message, "${thumbprint}", false)`,
    () => ctrl.SignUTF8TextMsg(message, thumbprint, false));
  expect(signed !== '', 'the text was not signed');

  const report = await step('CheckSignature(SignedMessage)', () => ctrl.CheckSignature(signed));
  expect(/<Valid>true<\/Valid>/.test(report), 'the signature does not verify');

  const envelope = await step('EncryptMessage(message, Cert)', () => ctrl.EncryptMessage(message, cert));
  expect(envelope !== '', 'the text was not encrypted');

  const opened = await step('DecryptMessage(message)', async () => {
    const b64 = await ctrl.DecryptMessage(envelope);
    expect(b64 !== '', 'the envelope was not opened');
    return new TextDecoder().decode(base64ToBytes(b64));
  });
  expect(opened === f.text.value, 'the decrypted text differs from the original');

  // A page names no file: it hands over the bytes of one the user picked here, or suggests a
  // name and the user chooses the file in Morvell's dialog.
  const picked = f.file.files.length ? f.file.files[0] : null;
  const fileSigned = await step(picked ? `SignFile(<${picked.name}>, "${thumbprint}")` : `SignFile("", "${thumbprint}")`,
    () => ctrl.SignFile(picked || '', thumbprint));
  expect(fileSigned !== '', 'the file was not signed');
  const fileReport = await step('CheckSignature(signed file)', () => ctrl.CheckSignature(fileSigned));
  expect(/<Valid>true<\/Valid>/.test(fileReport), 'the file signature does not verify');

  const done = document.createElement('li');
  const verdict = document.createElement('span');
  verdict.className = 'state ok';
  verdict.textContent = 'The whole road is walked.';
  done.append(verdict);
  done.id = 'road-done';
  steps.append(done);
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const button = document.getElementById('go');
  button.disabled = true;
  walk().catch(() => {}).finally(() => {
    button.disabled = false;
    f_container_next();
  });
});

// A new container name for the next walk: each walk makes its own key pair.
function f_container_next() {
  form.elements.container.value = 'morvell-demo-' + Date.now().toString(36);
}

window.addEventListener('load', () => {
  if (typeof window.Morvell === 'undefined') document.getElementById('missing').style.display = 'block';
});
