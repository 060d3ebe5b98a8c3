// The demo CA's page script: the enrolment road as a CA's page walks it, through window.Morvell
// only; each step's progress in the list, its result for people in the cards, the raw data
// behind a disclosure.
'use strict';

const form = document.getElementById('form');
const progress = document.getElementById('steps');
const results = document.getElementById('results');

// The page's texts: Russian for a Russian-speaking browser, English otherwise.
const TEXTS = {
  en: {
    title: 'Morvell demo CA — certificate enrolment',
    intro: 'Fill in the form: this CA makes you a key pair and a certificate request with Morvell, issues the certificate and installs it, then signs, verifies, encrypts and decrypts a text with it and signs a file. Morvell asks in its own windows for the PIN of the new key and to confirm each signing and decryption.',
    missing: 'The Morvell extension is not loaded in this browser: run “morvell browser install” and load the extension as it says.',
    subject: 'Certificate holder', container: 'Key container', key: 'Key kind',
    key2012: 'GOST R 34.10-2012, 256 bits', key2001: 'GOST R 34.10-2001',
    keyHint: 'GOST R 34.10-2012 is what CAs issue now.',
    cn: 'Full name', sn: 'Surname', given: 'Given names', o: 'Organisation', l: 'Locality', c: 'Country',
    inn: 'INN (optional)', snils: 'SNILS (optional)', email: 'E-mail',
    payload: 'Document', text: 'Text to sign and encrypt', file: 'File to sign',
    fileHint: 'Pick a file here, or leave it empty and choose it in Morvell’s file dialog.',
    filePick: 'Choose a file…', fileNone: 'no file chosen',
    go: 'Request the certificate', progress: 'Progress',
    waiting: 'waiting', running: 'in progress', done: 'done', failed: 'failed', cancelled: 'cancelled by you',
    s_check: 'Checking Morvell and the GOST provider', s_request: 'Making the key pair and the request',
    s_issue: 'The CA issues the certificate', s_install: 'Installing the certificate',
    s_card: 'Reading the certificate', s_sign: 'Signing the text', s_verify: 'Verifying the signature',
    s_encrypt: 'Encrypting the text', s_decrypt: 'Decrypting the text', s_signFile: 'Signing the file',
    s_verifyFile: 'Verifying the file’s signature',
    card: 'Your certificate', cardSubject: 'Holder', cardIssuer: 'Issued by', cardValidity: 'Valid',
    cardState: 'State', cardKey: 'Private key', cardSerial: 'Serial number', cardThumb: 'Thumbprint',
    cardAlg: 'Key algorithm', stValid: 'valid', stExpired: 'expired', stNotYet: 'not valid yet',
    keyYes: 'on this computer', keyNo: 'not found', from: 'from', to: 'to',
    textSig: 'Signature of the text', fileSig: 'Signature of the file',
    sigValid: 'Signature valid', sigInvalid: 'Signature invalid', signer: 'Signed by',
    decrypted: 'Decrypted text', same: 'matches the original', differs: 'differs from the original',
    raw: 'Raw data', allDone: 'All steps are done.', code: 'Code',
    rdn: { CommonName: 'Name', SurName: 'Surname', GivenName: 'Given names', Organization: 'Organisation', OrgUnit: 'Unit',
      Locality: 'Locality', State: 'Region', Country: 'Country', EMail: 'E-mail', INN: 'INN', SNILS: 'SNILS',
      OGRN: 'OGRN', Title: 'Title', StreetAddress: 'Address' },
    hashLegend: 'Sign a file by its digest',
    hashIntro: 'The file does not leave this page: the page computes its GOST R 34.11-2012 digest and Morvell signs only the digest — a detached CAdES signature that verifies against the whole file — with a time stamp from this server’s time-stamping service when it has one.',
    hashFile: 'File to sign', hashHint: 'It is signed with the certificate of the enrolment above, or with one you choose in Morvell’s window.',
    hashGo: 'Sign the file',
    s_hashCert: 'Choosing the certificate', s_hashDigest: 'Computing the file’s digest', s_hashSign: 'Signing the digest',
    s_hashVerify: 'Verifying the signature',
    hDigest: 'The file’s digest', hName: 'File', hSize: 'Size', hAlg: 'Algorithm', bytes: 'bytes',
    hStreebog: 'GOST R 34.11-2012,', bits: 'bits',
    hCompare: 'Morvell’s window shows this same digest: compare them before you sign.',
    hWhole: 'A GOST R 34.10-2001 key signs with a GOST R 34.11-94 digest, which this page does not compute: the file goes to Morvell whole.',
    hVerdict: 'Signature of the file', hType: 'Kind', hTime: 'Signed at', hStamp: 'Time stamp', hStampAbsent: 'none',
    hStampValid: 'valid, issued', hStampInvalid: 'invalid', hService: 'Time-stamping service',
    hNoTsa: 'This server has no time-stamping service: the file is signed without a time stamp (CAdES-BES).',
    hBinding: 'Certificate in the signature', hSigner: 'Signed by', hWhy: 'Why', hDownload: 'Download the signature',
    binding: { valid: 'yes, and it matches', absent: 'no', invalid: 'it does not match' },
  },
  ru: {
    title: 'Демонстрационный УЦ Morvell — выпуск сертификата',
    intro: 'Заполните форму: УЦ создаст с помощью Morvell ключевую пару и запрос на сертификат, выпустит и установит сертификат, затем подпишет, проверит, зашифрует и расшифрует им текст и подпишет файл. PIN-код нового ключа и подтверждение каждой подписи и расшифровки Morvell запросит в своих окнах.',
    missing: 'Расширение Morvell не загружено в этот браузер: выполните «morvell browser install» и загрузите расширение, как там сказано.',
    subject: 'Владелец сертификата', container: 'Ключевой контейнер', key: 'Вид ключа',
    key2012: 'ГОСТ Р 34.10-2012, 256 бит', key2001: 'ГОСТ Р 34.10-2001',
    keyHint: 'Сейчас УЦ выпускают сертификаты на ключи ГОСТ Р 34.10-2012.',
    cn: 'ФИО', sn: 'Фамилия', given: 'Имя и отчество', o: 'Организация', l: 'Населённый пункт', c: 'Страна',
    inn: 'ИНН (необязательно)', snils: 'СНИЛС (необязательно)', email: 'Электронная почта',
    payload: 'Документ', text: 'Текст для подписи и шифрования', file: 'Файл для подписи',
    fileHint: 'Выберите файл здесь или оставьте поле пустым и выберите файл в окне Morvell.',
    filePick: 'Выбрать файл…', fileNone: 'файл не выбран',
    go: 'Запросить сертификат', progress: 'Ход выполнения',
    waiting: 'ожидает', running: 'выполняется', done: 'готово', failed: 'ошибка', cancelled: 'отменено вами',
    s_check: 'Проверка Morvell и криптопровайдера ГОСТ', s_request: 'Создание ключевой пары и запроса',
    s_issue: 'УЦ выпускает сертификат', s_install: 'Установка сертификата',
    s_card: 'Чтение сертификата', s_sign: 'Подпись текста', s_verify: 'Проверка подписи',
    s_encrypt: 'Шифрование текста', s_decrypt: 'Расшифровка текста', s_signFile: 'Подпись файла',
    s_verifyFile: 'Проверка подписи файла',
    card: 'Ваш сертификат', cardSubject: 'Владелец', cardIssuer: 'Издатель', cardValidity: 'Действителен',
    cardState: 'Состояние', cardKey: 'Закрытый ключ', cardSerial: 'Серийный номер', cardThumb: 'Отпечаток',
    cardAlg: 'Алгоритм ключа', stValid: 'действителен', stExpired: 'истёк', stNotYet: 'ещё не действителен',
    keyYes: 'есть на этом компьютере', keyNo: 'не найден', from: 'с', to: 'по',
    textSig: 'Подпись текста', fileSig: 'Подпись файла',
    sigValid: 'Подпись верна', sigInvalid: 'Подпись неверна', signer: 'Подписал',
    decrypted: 'Расшифрованный текст', same: 'совпадает с исходным', differs: 'отличается от исходного',
    raw: 'Исходные данные', allDone: 'Все шаги выполнены.', code: 'Код',
    rdn: { CommonName: 'ФИО', SurName: 'Фамилия', GivenName: 'Имя и отчество', Organization: 'Организация', OrgUnit: 'Подразделение',
      Locality: 'Населённый пункт', State: 'Регион', Country: 'Страна', EMail: 'Эл. почта', INN: 'ИНН', SNILS: 'СНИЛС',
      OGRN: 'ОГРН', Title: 'Должность', StreetAddress: 'Адрес' },
    hashLegend: 'Подпись файла по хэшу',
    hashIntro: 'Файл не покидает эту страницу: страница вычисляет его хэш по ГОСТ Р 34.11-2012, а Morvell подписывает только хэш — отделённой подписью CAdES, которая проверяется по всему файлу, — со штампом времени от службы этого сервера, если она есть.',
    hashFile: 'Файл для подписи', hashHint: 'Подпись делается сертификатом, выпущенным выше, или тем, который вы выберете в окне Morvell.',
    hashGo: 'Подписать файл',
    s_hashCert: 'Выбор сертификата', s_hashDigest: 'Вычисление хэша файла', s_hashSign: 'Подпись хэша',
    s_hashVerify: 'Проверка подписи',
    hDigest: 'Хэш файла', hName: 'Файл', hSize: 'Размер', hAlg: 'Алгоритм', bytes: 'байт',
    hStreebog: 'ГОСТ Р 34.11-2012,', bits: 'бит',
    hCompare: 'Окно Morvell показывает этот же хэш: сверьте их перед подписью.',
    hWhole: 'Ключ ГОСТ Р 34.10-2001 подписывает хэш ГОСТ Р 34.11-94, который эта страница не вычисляет: файл передаётся Morvell целиком.',
    hVerdict: 'Подпись файла', hType: 'Вид', hTime: 'Время подписи', hStamp: 'Штамп времени', hStampAbsent: 'нет',
    hStampValid: 'действителен, выдан', hStampInvalid: 'недействителен', hService: 'Служба штампов времени',
    hNoTsa: 'У этого сервера нет службы штампов времени: файл подписан без штампа (CAdES-BES).',
    hBinding: 'Сертификат в подписи', hSigner: 'Подписал', hWhy: 'Причина', hDownload: 'Скачать подпись',
    binding: { valid: 'есть и совпадает', absent: 'нет', invalid: 'не совпадает' },
  },
};
const LANG = (navigator.languages && navigator.languages[0] || navigator.language || 'en').toLowerCase().startsWith('ru') ? 'ru' : 'en';
const T = TEXTS[LANG];
document.documentElement.lang = LANG;
document.title = T.title;
for (const el of document.querySelectorAll('[data-t]')) el.textContent = T[el.dataset.t];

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
    rdn('1.2.643.3.131.1.1', 'INN', f.inn.value) +
    rdn('1.2.643.100.3', 'SNILS', f.snils.value) +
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

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}

// A disclosure holding raw Base64 or XML: closed until the reader opens it.
function raw(items) {
  const d = el('details', { class: 'raw' }, el('summary', {}, T.raw));
  for (const [label, text] of items) d.append(el('div', { class: 'raw-label' }, label), el('pre', {}, String(text)));
  return d;
}

// --- The progress list: every step waits, runs, then is done or failed. -------------------

const STEPS = ['check', 'request', 'issue', 'install', 'card', 'sign', 'verify', 'encrypt', 'decrypt', 'signFile', 'verifyFile'];

function showSteps(list = progress, ids = STEPS) {
  list.textContent = '';
  for (const id of ids) {
    list.append(el('li', { id: `step-${id}`, 'data-state': 'waiting' },
      el('span', { class: 'name' }, T[`s_${id}`]), el('span', { class: 'state' }, T.waiting)));
  }
}

function setState(id, state, failure) {
  const li = document.getElementById(`step-${id}`);
  li.dataset.state = state;
  li.querySelector('.state').textContent = T[state];
  if (failure) {
    li.append(el('div', { class: 'failure' },
      el('div', { class: 'code' }, `${T.code}: ${failure.code}`),
      ...failure.messages.map((m) => el('div', { class: 'message' }, m))));
  }
}

// A failure of the page itself, beside the control's codes.
function unexpected(what) {
  const e = new Error(what);
  e.name = e.code = 'Unexpected';
  e.messages = [what];
  return e;
}

async function step(id, work) {
  setState(id, 'running');
  try {
    const result = await work();
    setState(id, 'done');
    return result;
  } catch (e) {
    const cancelled = e && e.name === 'UserCancelled';
    const code = (e && (e.code || e.name)) || 'Error';
    const messages = e && Array.isArray(e.messages) && e.messages.length ? e.messages : [String(e && e.message || e)];
    setState(id, cancelled ? 'cancelled' : 'failed', { code, messages });
    throw e;
  }
}

// --- Reading the control's XML reports. --------------------------------------------------

function parseXml(text) {
  const doc = new DOMParser().parseFromString(String(text).replace(/^<\?xml[^>]*\?>/, ''), 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw unexpected('the report is not XML');
  return doc;
}

function pathText(node, path) {
  let n = node;
  for (const name of path.split('/')) {
    n = n && [...n.children].find((c) => c.localName === name);
  }
  return n ? n.textContent.trim() : '';
}

function child(node, path) {
  let n = node;
  for (const name of path.split('/')) n = n && [...n.children].find((c) => c.localName === name);
  return n || null;
}

// The names of a DN element, the common name first, each with its label.
function names(dn) {
  const rdns = dn ? [...dn.children].filter((c) => c.localName === 'RDN') : [];
  const list = rdns.map((r) => ({ name: r.getAttribute('name') || r.getAttribute('oid'), value: r.textContent.trim() }));
  list.sort((a, b) => (b.name === 'CommonName') - (a.name === 'CommonName'));
  return list;
}

// DD.MM.YYYY hh:mm:ss in local time, as the control writes it.
function parseLocal(s) {
  const m = /^(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)$/.exec(s);
  return m ? new Date(+m[3], m[2] - 1, +m[1], +m[4], +m[5], +m[6]) : null;
}

function certificateCard(printXml, certB64, keyPresent) {
  const doc = parseXml(printXml);
  const cert = child(doc.documentElement, 'Certificate');
  if (!cert || !child(cert, 'DN')) throw unexpected('the certificate report is empty');
  const subject = names(child(cert, 'DN'));
  const issuer = names(child(doc.documentElement, 'Issuer/DN'));
  const notBefore = pathText(cert, 'DateTime/NotBefore');
  const notAfter = pathText(cert, 'DateTime/NotAfter');
  const from = parseLocal(notBefore);
  const to = parseLocal(notAfter);
  const now = new Date();
  const state = !from || !to ? '' : now < from ? T.stNotYet : now > to ? T.stExpired : T.stValid;
  const alg = child(cert, 'OpenKey');
  const label = (n) => T.rdn[n.name] || n.name;
  const cn = subject.find((n) => n.name === 'CommonName');

  const rows = [
    [T.cardSubject, el('div', { id: 'card-subject' }, ...subject.map((n) => el('div', {}, `${label(n)}: ${n.value}`)))],
    [T.cardIssuer, el('div', { id: 'card-issuer' }, issuer.length ? issuer[0].value : '')],
    [T.cardValidity, el('div', { id: 'card-validity', 'data-varies': '' },
      `${T.from} ${notBefore.slice(0, 10)} ${T.to} ${notAfter.slice(0, 10)}`)],
    [T.cardState, el('div', { id: 'card-state', class: state === T.stValid ? 'ok' : 'fail' }, state)],
    [T.cardKey, el('div', { id: 'card-key', class: keyPresent ? 'ok' : 'fail' }, keyPresent ? T.keyYes : T.keyNo)],
    [T.cardAlg, el('div', { id: 'card-alg' }, alg ? alg.getAttribute('Name') || alg.getAttribute('OID') : '')],
    [T.cardSerial, el('div', { id: 'card-serial', 'data-varies': '' }, pathText(cert, 'SerialNumber'))],
    [T.cardThumb, el('div', { id: 'card-thumbprint', 'data-varies': '' }, pathText(cert, 'CertThumbPrint'))],
  ];
  const dl = el('dl');
  for (const [k, v] of rows) dl.append(el('dt', {}, k), el('dd', {}, v));
  const card = el('section', { id: 'card', class: 'card' }, el('h2', {}, T.card), el('div', { class: 'cn' }, cn ? cn.value : ''), dl,
    raw([['Certificate (Base64)', certB64], ['CertPrint', printXml]]));
  results.append(card);
}

// The verdict of a CheckSignature report: valid or not, and who signed.
function verdict(id, title, report, signed) {
  let valid = false;
  let signer = '';
  try {
    const doc = parseXml(report);
    valid = pathText(doc.documentElement, 'SignRes/Valid') === 'true';
    signer = pathText(doc.documentElement, 'SignRes/SignersCerts/SignerCert');
  } catch {
    valid = false;
  }
  const box = el('section', { id, class: `card verdict ${valid ? 'ok' : 'fail'}` }, el('h2', {}, title),
    el('div', { class: 'big' }, valid ? `✔ ${T.sigValid}` : `✘ ${T.sigInvalid}`));
  results.append(box);
  return { valid, signer, box, add: (items) => box.append(raw([['Signed message (Base64)', signed], ['CheckSignature', report], ...items])) };
}

// The report CheckSignature gave, also when it failed with a code.
async function check(ctrl, signed) {
  try {
    return await ctrl.CheckSignature(signed);
  } catch (e) {
    if (e && typeof e.result === 'string') return e.result;
    throw e;
  }
}

async function signerName(ctrl, certB64) {
  if (!certB64) return '';
  const doc = parseXml(await ctrl.CertPrint(certB64));
  const cn = names(child(doc.documentElement, 'Certificate/DN')).find((n) => n.name === 'CommonName');
  return cn ? cn.value : '';
}

async function walk() {
  showSteps();
  results.textContent = '';
  const f = form.elements;
  let ctrl;
  await step('check', async () => {
    ctrl = await Morvell.create({ errors: 'throw' });
    if ((await ctrl.IsXMLParser()) !== true) throw unexpected('the XML parser is not installed');
    if ((await ctrl.GetGOSTCryptProvName()) === '') throw unexpected('no GOST provider is installed');
  });

  const request = await step('request', () => ctrl.GenerateRequest(requestXml(f)));

  const cert = await step('issue', async () => {
    const response = await fetch('/issue', { method: 'POST', body: request });
    const text = (await response.text()).trim();
    if (!response.ok) {
      const e = new Error(text);
      e.name = e.code = `HTTP ${response.status}`;
      e.messages = [text];
      throw e;
    }
    return text;
  });

  await step('install', () => ctrl.InstallCertToStore(cert));
  enrolled = { certificate: cert, thumbprint: await sha1Hex(base64ToBytes(cert)) };

  // The card: the control's report of the certificate, and whether the list of certificates
  // with a key on this computer holds it.
  const bare = (b64) => b64.replace(/[^A-Za-z0-9+/=]/g, '');
  const thumbprint = await sha1Hex(base64ToBytes(cert));
  await step('card', async () => {
    const mine = parseXml(await ctrl.GetMyCertificates());
    const keyPresent = [...mine.getElementsByTagName('Certificate')].some((c) => bare(c.textContent) === bare(cert));
    certificateCard(await ctrl.CertPrint(cert), cert, keyPresent);
  });

  const message = utf8ToBase64(f.text.value);
  const signed = await step('sign', () => ctrl.SignUTF8TextMsg(message, thumbprint, false));
  await step('verify', async () => {
    const report = await check(ctrl, signed);
    const v = verdict('verdict', T.textSig, report, signed);
    if (v.valid) v.box.append(el('div', { class: 'signer' }, `${T.signer}: ${await signerName(ctrl, v.signer)}`));
    v.add([]);
    if (!v.valid) throw unexpected(T.sigInvalid);
  });

  const envelope = await step('encrypt', () => ctrl.EncryptMessage(message, cert));
  await step('decrypt', async () => {
    const opened = new TextDecoder().decode(base64ToBytes(await ctrl.DecryptMessage(envelope)));
    const same = opened === f.text.value;
    results.append(el('section', { id: 'decrypted', class: 'card' }, el('h2', {}, T.decrypted),
      el('blockquote', { id: 'decrypted-text' }, opened),
      el('div', { class: same ? 'ok' : 'fail' }, same ? T.same : T.differs),
      raw([['EncryptMessage (Base64)', envelope]])));
    if (!same) throw unexpected(T.differs);
  });

  // A page names no file: it hands over the bytes of one the user picked here, or the user
  // chooses the file in Morvell's dialog.
  const picked = f.file.files.length ? f.file.files[0] : null;
  const fileSigned = await step('signFile', () => ctrl.SignFile(picked || '', thumbprint));
  await step('verifyFile', async () => {
    const report = await check(ctrl, fileSigned);
    const v = verdict('file-verdict', T.fileSig, report, fileSigned);
    v.add([]);
    if (!v.valid) throw unexpected(T.sigInvalid);
  });

  results.append(el('p', { id: 'road-done', class: 'ok big' }, T.allDone));
}

// --- Signing a file by its digest -----------------------------------------------------------

// The certificate the enrolment above installed, once it has.
let enrolled = null;

const HASH_STEPS = ['hashCert', 'hashDigest', 'hashSign', 'hashVerify'];
// The digest each key signs with: Streebog of its size for a 2012 key; a 2001 key's GOST R
// 34.11-94 is not computed here.
const KEY_DIGESTS = {
  '1.2.643.7.1.1.1.1': { bits: 256, oid: '1.2.643.7.1.1.2.2' },
  '1.2.643.7.1.1.1.2': { bits: 512, oid: '1.2.643.7.1.1.2.3' },
};

function bytesToBase64(bytes) {
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 0x8000) pieces.push(String.fromCharCode(...bytes.subarray(i, i + 0x8000)));
  return btoa(pieces.join(''));
}

// Hex digits in groups of eight: how Morvell's prompt shows a digest.
function grouped(hex) {
  return hex.replace(/(.{8})(?=.)/g, '$1 ');
}

function localTime(iso) {
  const t = new Date(iso);
  if (!iso || Number.isNaN(t.getTime())) return iso || '';
  const two = (n) => String(n).padStart(2, '0');
  return `${two(t.getDate())}.${two(t.getMonth() + 1)}.${t.getFullYear()} ${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

// This server's time-stamping service, when it has one: its address for TSAAddress, or "".
async function timeStampService() {
  try {
    const response = await fetch('/tsa', { method: 'HEAD' });
    return response.status === 404 ? '' : `${location.origin}/tsa`;
  } catch {
    return '';
  }
}

// The CadesRes report for people: the verdict, each signer's kind, times, time stamp and
// certificate, the reasons of a failure.
async function cadesVerdict(ctrl, report, signature, fileName, service) {
  const doc = parseXml(report);
  const res = child(doc.documentElement, 'CadesRes');
  const valid = pathText(res, 'Valid') === 'true';
  const box = el('section', { id: 'hash-verdict', class: `card verdict ${valid ? 'ok' : 'fail'}` }, el('h2', {}, T.hVerdict),
    el('div', { class: 'big', id: 'hash-valid' }, valid ? `✔ ${T.sigValid}` : `✘ ${T.sigInvalid}`));
  const error = pathText(res, 'Error');
  const signers = [...(child(res, 'Signers') || { children: [] }).children].filter((c) => c.localName === 'Signer');
  const dl = el('dl');
  const row = (id, label, value, cls) => dl.append(el('dt', {}, label), el('dd', { id, ...(cls ? { class: cls } : {}) }, value));
  if (error) row('hash-error', T.hWhy, error, 'fail');
  for (const signer of signers.slice(0, 1)) {
    row('hash-type', T.hType, pathText(signer, 'Type'));
    row('hash-time', T.hTime, localTime(pathText(signer, 'SigningTime')));
    const stamp = pathText(signer, 'TimeStamp');
    row('hash-stamp', T.hStamp, stamp === 'valid' ? `${T.hStampValid} ${localTime(pathText(signer, 'TimeStampTime'))}`
      : stamp === 'invalid' ? T.hStampInvalid : T.hStampAbsent, stamp === 'invalid' ? 'fail' : '');
    if (service) row('hash-service', T.hService, service);
    const binding = pathText(signer, 'SigningCertificate');
    row('hash-binding', T.hBinding, T.binding[binding] || binding, binding === 'valid' ? 'ok' : 'fail');
    row('hash-signer', T.hSigner, await signerName(ctrl, pathText(signer, 'SignerCert')));
    const why = pathText(signer, 'Error');
    if (why && why !== error) row('hash-signer-error', T.hWhy, why, 'fail');
  }
  box.append(dl);
  if (!service) box.append(el('p', { class: 'note', id: 'hash-no-tsa' }, T.hNoTsa));
  const der = base64ToBytes(signature);
  const link = el('a', { id: 'hash-download', class: 'download', download: `${fileName}.sig`,
    href: URL.createObjectURL(new Blob([der], { type: 'application/pkcs7-signature' })) }, `⬇ ${T.hDownload} (${fileName}.sig)`);
  box.append(link, raw([['Signature (Base64)', signature], ['CheckCadesSignature', report]]));
  document.getElementById('hash-results').append(box);
  return valid;
}

async function signFileByHash(file) {
  const out = document.getElementById('hash-results');
  out.textContent = '';
  const list = el('ol', { id: 'hash-steps', class: 'steps' });
  out.append(list);
  showSteps(list, HASH_STEPS);
  const ctrl = await Morvell.create({ errors: 'throw' });

  const signer = await step('hashCert', async () => {
    const chosen = enrolled || (await Morvell.pickCertificate());
    const cert = child(parseXml(await ctrl.CertPrint(chosen.certificate)).documentElement, 'Certificate/OpenKey');
    return { ...chosen, digest: KEY_DIGESTS[cert ? cert.getAttribute('OID') : ''] || null };
  });
  const service = await timeStampService();

  // A 2012 key: the digest, computed here; a 2001 key: the file itself, detached.
  let digest = null;
  let whole = null;
  await step('hashDigest', async () => {
    const card = el('section', { id: 'hash-digest', class: 'card' }, el('h2', {}, T.hDigest));
    const dl = el('dl');
    dl.append(el('dt', {}, T.hName), el('dd', { id: 'hash-name' }, file.name),
      el('dt', {}, T.hSize), el('dd', { id: 'hash-size' }, `${file.size.toLocaleString(LANG)} ${T.bytes}`));
    if (signer.digest) {
      digest = await Streebog.digestBlob(signer.digest.bits, file);
      dl.append(el('dt', {}, T.hAlg), el('dd', { id: 'hash-alg' }, `${T.hStreebog} ${signer.digest.bits} ${T.bits} (${signer.digest.oid})`),
        el('dt', {}, T.hDigest), el('dd', { id: 'hash-value', class: 'digest' }, grouped(Streebog.hex(digest))));
      card.append(dl, el('p', { class: 'note' }, T.hCompare));
    } else {
      whole = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
      card.append(dl, el('p', { class: 'note', id: 'hash-whole' }, T.hWhole));
    }
    out.insertBefore(card, list.nextSibling);
  });

  const signature = await step('hashSign', async () => {
    try {
      return await (digest
        ? ctrl.SignHash(bytesToBase64(digest), signer.digest.oid, signer.thumbprint, service)
        : ctrl.SignCades(whole, signer.thumbprint, true, service));
    } catch (e) {
      // The CAdES methods show no message box: the control says why in GetLastErrorMessage.
      if (e && e.code !== 'UserCancelled' && typeof e.result === 'string') {
        const why = await ctrl.GetLastErrorMessage().catch(() => '');
        if (why) e.messages = [why];
      }
      throw e;
    }
  });

  await step('hashVerify', async () => {
    let report;
    try {
      report = digest
        ? await ctrl.CheckCadesSignature(signature, '', bytesToBase64(digest), signer.digest.oid)
        : await ctrl.CheckCadesSignature(signature, whole, '', '');
    } catch (e) {
      if (!e || typeof e.result !== 'string') throw e;
      report = e.result;
    }
    if (!(await cadesVerdict(ctrl, report, signature, file.name, service))) throw unexpected(T.sigInvalid);
  });
}

const hashForm = document.getElementById('hash-form');
const hashFile = document.getElementById('hash-file');
hashFile.addEventListener('change', () => {
  document.getElementById('hash-file-name').textContent = hashFile.files.length ? hashFile.files[0].name : T.fileNone;
});
hashForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (!hashFile.files.length) return;
  const button = document.getElementById('hash-go');
  button.disabled = true;
  signFileByHash(hashFile.files[0]).catch(() => {}).finally(() => {
    button.disabled = false;
  });
});

// A new container name for each walk: each walk makes its own key pair.
function nextContainer() {
  form.elements.container.value = 'morvell-demo-' + Date.now().toString(36);
}
nextContainer();
showSteps();

// The browser's own file field speaks the browser's language, not the page's: a button of the
// page's instead, the field itself kept for the keyboard.
form.elements.file.addEventListener('change', () => {
  const picked = form.elements.file.files;
  document.getElementById('file-name').textContent = picked.length ? picked[0].name : T.fileNone;
});

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const button = document.getElementById('go');
  button.disabled = true;
  walk().catch(() => {}).finally(() => {
    button.disabled = false;
    nextContainer();
  });
});

window.addEventListener('load', () => {
  if (typeof window.Morvell === 'undefined') document.getElementById('missing').style.display = 'block';
});
