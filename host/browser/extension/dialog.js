// The dialogs a call raises, each naming the origin of the call: a message box (OK), the
// certificate view (Close), the consent prompt for an origin not yet decided (Allow once /
// Always / Refuse), the confirmation of one signing, decryption or request for time stamps,
// the file dialog that chooses the file of a call, and the PIN prompt. The worker opens this page in a popup window
// with a token in the hash; the page asks the worker over a port what to show and answers
// over the same port. Everything shown is set as text, never as markup.
'use strict';

const ICONS = new Set(['exclamation', 'information', 'error', 'question']);
const MAX_NAME_BYTES = 255;
// The longest PIN the provider takes, in bytes of UTF-8.
const MAX_PIN_BYTES = 256;

const port = chrome.runtime.connect({ name: 'morvell-dialog' });
const language = chrome.i18n.getUILanguage();
let kind = null;
let answered = false;

function $(id) {
  return document.getElementById(id);
}

function text(key, fallback) {
  return chrome.i18n.getMessage(key) || fallback;
}

function localize() {
  for (const el of document.querySelectorAll('[data-i18n]')) {
    const message = chrome.i18n.getMessage(el.dataset.i18n);
    if (message) el.textContent = message;
  }
}

function answer(value) {
  if (answered) return;
  answered = true;
  port.postMessage({ answer: value });
}

function str(value) {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

// "1 234 567 bytes", the word in the plural form the language wants.
function sizeText(size) {
  if (!Number.isSafeInteger(size) || size < 0) return '';
  const form = new Intl.PluralRules(language).select(size);
  const word = text(`bytes_${form}`, '') || text('bytes_other', 'bytes');
  return `${new Intl.NumberFormat(language).format(size)} ${word}`;
}

function addField(list, id, label, value, className) {
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  dd.id = id;
  dd.textContent = value;
  if (className) dd.className = className;
  list.append(dt, dd);
}

// --- Message box, certificate view --------------------------------------------------------

function showMessageBox(data) {
  const caption = str(data.caption) || 'Morvell';
  document.title = caption;
  $('boxCaption').textContent = caption;
  const icon = $('boxIcon');
  if (ICONS.has(data.icon)) {
    icon.src = `icons/${data.icon}.svg`;
    icon.dataset.icon = data.icon;
    icon.hidden = false;
  }
  $('boxText').textContent = str(data.text);
  const ok = $('ok');
  ok.addEventListener('click', () => answer(1));
  return ok;
}

// Names of the attributes a Russian certificate carries, by OID; the message key of each.
const NAME_ATTRIBUTES = {
  '2.5.4.3': 'attrCN',
  '2.5.4.4': 'attrSN',
  '2.5.4.42': 'attrG',
  '2.5.4.12': 'attrT',
  '2.5.4.10': 'attrO',
  '2.5.4.11': 'attrOU',
  '2.5.4.7': 'attrL',
  '2.5.4.8': 'attrS',
  '2.5.4.9': 'attrStreet',
  '2.5.4.6': 'attrC',
  '1.2.840.113549.1.9.1': 'attrE',
  '1.2.643.100.3': 'attrSNILS',
  '1.2.643.3.131.1.1': 'attrINN',
  '1.2.643.100.4': 'attrINNLE',
  '1.2.643.100.1': 'attrOGRN',
  '1.2.643.100.5': 'attrOGRNIP',
};
const KEY_USAGE_BITS = [
  'digitalSignature', 'nonRepudiation', 'keyEncipherment', 'dataEncipherment', 'keyAgreement',
  'keyCertSign', 'cRLSign', 'encipherOnly', 'decipherOnly',
];
const CERT_STATES = new Set(['valid', 'expired', 'notYetValid', 'revoked']);

// A name as lines "Label: value", the common name first and the rest in the written order;
// the host's one-line text when the attributes did not come.
function nameText(attributes, fallback) {
  if (!Array.isArray(attributes) || attributes.length === 0) return str(fallback);
  const lines = attributes
    .filter((a) => a && typeof a === 'object')
    .map((a) => {
      const oid = str(a.oid);
      const key = NAME_ATTRIBUTES[oid];
      return { cn: oid === '2.5.4.3', line: `${key ? text(key, oid) : oid}: ${str(a.value)}` };
    });
  return [...lines.filter((l) => l.cn), ...lines.filter((l) => !l.cn)].map((l) => l.line).join('\n');
}

// DD.MM.YYYY HH:MM in the local time of this computer, whatever the language.
function localTimeText(iso) {
  const time = new Date(str(iso));
  if (Number.isNaN(time.getTime())) return str(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(time.getDate())}.${two(time.getMonth() + 1)}.${time.getFullYear()} ` +
    `${two(time.getHours())}:${two(time.getMinutes())}`;
}

function showCertificateView(data) {
  document.title = `Morvell — ${text('certificateTitle', 'Certificate')}`;
  // Anything the page passed is the page's word, whatever the fields say.
  $('certFromPage').hidden = data.source === 'store';
  const list = $('certFields');
  addField(list, 'cert-subject', text('subject', 'Issued to'), nameText(data.subjectAttributes, data.subject));
  addField(list, 'cert-issuer', text('issuer', 'Issued by'), nameText(data.issuerAttributes, data.issuer));
  addField(list, 'cert-serialNumber', text('serialNumber', 'Serial number'), str(data.serialNumber), 'mono');
  addField(list, 'cert-notBefore', text('notBefore', 'Valid from'), localTimeText(data.notBefore));
  addField(list, 'cert-notAfter', text('notAfter', 'Valid to'), localTimeText(data.notAfter));
  if (CERT_STATES.has(data.state)) {
    addField(list, 'cert-state', text('stateLabel', 'State'), text(`state_${data.state}`, data.state));
    $('cert-state').dataset.state = data.state;
  }
  if (Array.isArray(data.keyUsage)) {
    const bits = data.keyUsage.filter((bit) => KEY_USAGE_BITS.includes(bit));
    addField(list, 'cert-keyUsage', text('keyUsageLabel', 'Key usage'),
      bits.length ? bits.map((bit) => text(`usage_${bit}`, bit)).join(', ') : text('usageNone', 'none'));
  }
  if (typeof data.privateKey === 'boolean') {
    addField(list, 'cert-privateKey', text('privateKeyLabel', 'Private key'),
      data.privateKey ? text('privateKeyPresent', 'On this computer') : text('privateKeyAbsent', 'Not on this computer'));
  }
  addField(list, 'cert-thumbprint', text('thumbprint', 'Thumbprint'), str(data.thumbprint), 'mono');
  $('certBase64').textContent = str(data.base64);
  const close = $('close');
  close.addEventListener('click', () => answer(true));
  return close;
}

// --- What is signed or decrypted ------------------------------------------------------------

// "3 documents", the word in the plural form the language wants.
function documentsText(count) {
  if (!Number.isSafeInteger(count) || count < 0) return '';
  const form = new Intl.PluralRules(language).select(count);
  const word = text(`documents_${form}`, '') || text('documents_other', 'documents');
  return `${new Intl.NumberFormat(language).format(count)} ${word}`;
}

// "2 signatures", likewise.
function signaturesText(count) {
  if (!Number.isSafeInteger(count) || count < 0) return '';
  const form = new Intl.PluralRules(language).select(count);
  const word = text(`signatures_${form}`, '') || text('signatures_other', 'signatures');
  return `${new Intl.NumberFormat(language).format(count)} ${word}`;
}

// What the operation is called, on its button and in the window's title.
function operationName(kind) {
  if (kind === 'sign') return text('operationSign', 'Sign');
  if (kind === 'timeStamp') return text('operationTimeStamp', 'Request time stamps');
  return text('operationDecrypt', 'Decrypt');
}

// The digest algorithms a page may name, by OID; any other is shown by its OID.
function digestName(oid) {
  const names = {
    '1.2.643.7.1.1.2.2': () => text('digestStreebog256', 'GOST R 34.11-2012, 256 bits'),
    '1.2.643.7.1.1.2.3': () => text('digestStreebog512', 'GOST R 34.11-2012, 512 bits'),
    '1.2.643.2.2.9': () => text('digestGost94', 'GOST R 34.11-94'),
  };
  const name = names[str(oid)];
  return name ? name() : str(oid);
}

// Hex digits in groups of eight, as a page shows a digest for the user to compare.
function groupedHex(hex) {
  return str(hex).replace(/(.{8})(?=.)/g, '$1 ');
}

// Fills the operation block and moves it into `slot`.
function showOperation(operation, slot) {
  const block = $('operationDetails');
  const list = $('operationFields');
  const isStamp = operation.kind === 'timeStamp';
  addField(list, 'op-kind', text('operationLabel', 'Operation'), `${operationName(operation.kind)} (${str(operation.method)})`);

  const cert = operation.certificate && typeof operation.certificate === 'object' ? operation.certificate : null;
  if (isStamp) {
    // No key is used: the one thing of the user's at stake is the request their computer sends.
    addField(list, 'op-key', text('keyLabel', 'Your key'), text('keyNotUsed', 'not used'));
  } else if (cert) {
    addField(list, 'op-subject', text('subject', 'Issued to'), nameText(cert.subjectAttributes, cert.subject));
    addField(list, 'op-issuer', text('issuer', 'Issued by'), nameText(cert.issuerAttributes, cert.issuer));
    addField(list, 'op-validity', text('validity', 'Valid'), `${localTimeText(cert.notBefore)} — ${localTimeText(cert.notAfter)}`);
  } else {
    addField(list, 'op-subject', text('certificateLabel', 'Certificate'),
      text('noCertificate', 'None of your certificates matches: the call will fail.'));
  }

  const content = operation.content && typeof operation.content === 'object' ? operation.content : {};
  const what = {
    text: text('contentText', 'Text'),
    data: text('contentData', 'Binary data'),
    file: text('contentFile', 'File'),
    message: text('contentMessage', 'Encrypted message'),
    signedMessage: text('contentSignedMessage', 'Signed message'),
    signatures: text('contentSignedMessage', 'Signed message'),
    digest: text('contentDigest', 'The digest of a document (the document stays with the site)'),
    batch: content.items === 'digest'
      ? text('contentBatchDigests', 'Digests of documents (the documents stay with the site)')
      : text('contentBatch', 'Documents'),
  }[content.type] || str(content.type);
  addField(list, 'op-content', text('contentLabel', 'Content'), what);
  if (content.type === 'batch') addField(list, 'op-count', text('countLabel', 'How many'), documentsText(content.count), 'strong');
  if (content.type === 'signatures') {
    addField(list, 'op-signers', text('signersLabel', 'Signatures in it'), signaturesText(content.signers));
    addField(list, 'op-unstamped', text('unstampedLabel', 'To be time-stamped'), signaturesText(content.unstamped), 'strong');
    const note = $('operationStampNote');
    note.hidden = false;
    note.textContent = content.signers === 0
      ? text('stampNoSigners', 'The message holds no signature Morvell can read: nothing will be sent, and the call will fail.')
      : content.unstamped === 0
        ? text('stampNothingToDo', 'Every signature has a time stamp already: nothing will be sent.')
        : text('stampEach', 'For each signature without a time stamp your computer asks the service named above for one.');
  }
  if (content.type === 'file') addField(list, 'op-name', text('fileName', 'File name'), str(content.name));
  if (content.type === 'digest' || (content.type === 'batch' && content.items === 'digest')) {
    addField(list, 'op-algorithm', text('digestAlgorithm', 'Hash algorithm'), digestName(content.algorithm));
  }
  if (content.type === 'digest') {
    addField(list, 'op-digest', text('digestLabel', 'Digest'), groupedHex(content.digest), 'mono');
    $('operationDigestNote').hidden = false;
    $('operationDigestNote').textContent = content.truncated === true
      ? text('digestTruncated', 'The digest is longer than a digest can be: only its beginning is shown, and the signing will fail.')
      : text('digestCompare', 'Compare it with the digest the site shows for your document.');
  } else {
    addField(list, 'op-size', text('sizeLabel', 'Size'), sizeText(content.size));
  }
  if (typeof content.sha256 === 'string') addField(list, 'op-sha256', 'SHA-256', content.sha256, 'mono');
  if (typeof operation.detached === 'boolean') {
    addField(list, 'op-detached', text('signatureKind', 'Signature'),
      operation.detached ? text('signatureDetached', 'detached (the document is not inside it)') : text('signatureAttached', 'with the document inside it'));
  }
  const stamp = operation.timeStamp && typeof operation.timeStamp === 'object' ? operation.timeStamp : null;
  if (stamp) {
    addField(list, 'op-service', text('timeStampService', 'Time-stamping service'), str(stamp.service), 'mono');
    $('operationServiceNote').hidden = false;
    if (isStamp) {
      $('operationServiceNote').textContent = text('timeStampRequestNote',
        'Your computer connects to this address itself and sends it only the hash of each signature: not the document and not your key. Allow it only if you trust this address.');
    }
  }
  if (content.type === 'text') {
    const preview = $('operationText');
    preview.textContent = str(content.text);
    preview.hidden = false;
    $('operationTruncated').hidden = content.truncated !== true;
  }
  slot.append(block);
  block.hidden = false;
}

function showConsent(data) {
  document.title = 'Morvell';
  for (const choice of ['once', 'always', 'refuse']) {
    $(choice).addEventListener('click', () => answer(choice));
  }
  if (data.operation && typeof data.operation === 'object') showOperation(data.operation, $('consentOperation'));
  // The safe choice takes the focus, so a stray Enter refuses.
  return $('refuse');
}

function showOperationPrompt(data) {
  const operation = data.operation && typeof data.operation === 'object' ? data.operation : {};
  const title = {
    sign: () => text('operationSignTitle', 'The site asks to sign'),
    timeStamp: () => text('operationTimeStampTitle', 'The site asks to time-stamp signatures'),
  }[operation.kind] || (() => text('operationDecryptTitle', 'The site asks to decrypt'));
  document.title = `Morvell — ${operationName(operation.kind)}`;
  $('operationTitle').textContent = title();
  showOperation(operation, $('operationSlot'));
  const allow = $('allow');
  allow.textContent = operationName(operation.kind);
  allow.addEventListener('click', () => answer('allow'));
  $('cancel').addEventListener('click', () => answer('cancel'));
  return $('cancel');
}

// --- File dialog ----------------------------------------------------------------------------

const files = {
  mode: 'open',
  listing: null,
  selected: -1,
  waiting: false,
};

// A name the host takes: no separator or NUL, and no leading dot (".", ".." and hidden names,
// which the dialog never lists either).
function isPlainName(name) {
  return (
    name !== '' &&
    !name.startsWith('.') &&
    !/[/\\\0]/.test(name) &&
    new TextEncoder().encode(name).length <= MAX_NAME_BYTES
  );
}

function fileError(message) {
  const el = $('fileError');
  el.textContent = message;
  el.hidden = !message;
}

function setWaiting(waiting) {
  files.waiting = waiting;
  for (const id of ['fileUp', 'fileChoose', 'fileCancel', 'fileName', 'fileReplaceYes', 'fileReplaceNo']) {
    $(id).disabled = waiting;
  }
  if (!waiting) $('fileUp').disabled = !(files.listing && files.listing.parent);
}

function entries() {
  return files.listing && Array.isArray(files.listing.entries) ? files.listing.entries : [];
}

function select(index) {
  const items = $('fileList').children;
  if (files.selected >= 0 && items[files.selected]) items[files.selected].setAttribute('aria-selected', 'false');
  files.selected = index;
  const item = items[index];
  if (!item) return;
  item.setAttribute('aria-selected', 'true');
  item.scrollIntoView({ block: 'nearest' });
  const entry = entries()[index];
  if (files.mode === 'save' && entry && entry.kind === 'file') $('fileName').value = str(entry.name);
}

function showListing(listing) {
  files.listing = listing && typeof listing === 'object' ? listing : { directory: '', parent: null, entries: [] };
  files.selected = -1;
  $('filePath').textContent = str(files.listing.directory);
  $('fileUp').title = str(files.listing.parent);
  const list = $('fileList');
  list.textContent = '';
  entries().forEach((entry, index) => {
    const item = document.createElement('li');
    item.setAttribute('role', 'option');
    item.setAttribute('aria-selected', 'false');
    item.dataset.kind = entry.kind === 'directory' ? 'directory' : 'file';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = str(entry.name);
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = entry.kind === 'directory' ? '' : sizeText(entry.size);
    item.append(name, size);
    item.addEventListener('click', () => select(index));
    item.addEventListener('dblclick', () => {
      select(index);
      activate(index);
    });
    list.append(item);
  });
  fileError(typeof files.listing.error === 'string' ? files.listing.error : '');
  $('fileTruncated').hidden = files.listing.truncated !== true;
  $('fileReplace').hidden = true;
  $('fileButtons').hidden = false;
  setWaiting(false);
}

function childPath(name) {
  const directory = str(files.listing && files.listing.directory);
  return directory.endsWith('/') ? directory + name : `${directory}/${name}`;
}

function listDirectory(directory) {
  if (files.waiting || !directory) return;
  setWaiting(true);
  port.postMessage({ list: directory });
}

function choose(name, replace) {
  setWaiting(true);
  port.postMessage({ answer: { directory: files.listing.directory, name, replace } });
}

// Double-click or Enter on an entry: a directory opens, a file is the choice.
function activate(index) {
  const entry = entries()[index];
  if (!entry || files.waiting) return;
  if (entry.kind === 'directory') listDirectory(childPath(entry.name));
  else if (files.mode === 'open') choose(entry.name, false);
  else saveAs(entry.name);
}

function saveAs(name) {
  if (!isPlainName(name)) {
    fileError(text('badFileName', 'A file name must not be empty, start with ".", hold "/" or "\\", or be longer than 255 bytes.'));
    return;
  }
  const existing = entries().find((entry) => entry.name === name);
  if (existing && existing.kind === 'directory') {
    listDirectory(childPath(name));
    return;
  }
  if (existing) {
    // The user says yes in this dialog before the host is told to replace anything.
    $('fileReplaceText').textContent = `${text('replaceQuestion', 'This file already exists. Replace it?')}\n${name}`;
    $('fileReplace').hidden = false;
    $('fileButtons').hidden = true;
    $('fileReplaceNo').focus();
    return;
  }
  choose(name, false);
}

function onChoose() {
  if (files.waiting) return;
  fileError('');
  if (files.mode === 'save') {
    saveAs($('fileName').value);
    return;
  }
  if (files.selected < 0) {
    fileError(text('chooseAFile', 'Choose a file in the list.'));
    return;
  }
  activate(files.selected);
}

function showFileDialog(data) {
  files.mode = data.mode === 'save' ? 'save' : 'open';
  const save = files.mode === 'save';
  const title = save ? text('fileSaveTitle', 'Save a file') : text('fileOpenTitle', 'Choose a file');
  document.title = `Morvell — ${title}`;
  $('fileTitle').textContent = `${title} (${str(data.method)})`;
  $('fileChoose').textContent = save ? text('save', 'Save') : text('open', 'Open');
  $('fileNameRow').hidden = !save;
  $('fileName').value = str(data.suggestedName);
  showListing(data.listing);

  $('fileUp').addEventListener('click', () => {
    if (files.listing && files.listing.parent) listDirectory(files.listing.parent);
  });
  $('fileChoose').addEventListener('click', onChoose);
  $('fileCancel').addEventListener('click', () => answer(null));
  $('fileReplaceYes').addEventListener('click', () => {
    $('fileReplace').hidden = true;
    $('fileButtons').hidden = false;
    choose($('fileName').value, true);
  });
  $('fileReplaceNo').addEventListener('click', () => {
    $('fileReplace').hidden = true;
    $('fileButtons').hidden = false;
    $('fileName').focus();
  });
  $('fileName').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    onChoose();
  });
  $('fileList').addEventListener('keydown', (event) => {
    const count = entries().length;
    if (event.key === 'ArrowDown' && count) select(Math.min(count - 1, files.selected + 1));
    else if (event.key === 'ArrowUp' && count) select(Math.max(0, files.selected - 1));
    else if (event.key === 'Enter' && files.selected >= 0) activate(files.selected);
    else if (event.key === 'Backspace' && files.listing && files.listing.parent) listDirectory(files.listing.parent);
    else return;
    event.preventDefault();
  });
  return save ? $('fileName') : $('fileList');
}

// --- Certificate picker ---------------------------------------------------------------------

const picker = { certificates: [], selected: -1 };

// The value of the first attribute of `oid`, or the host's one-line name.
function attributeOf(attributes, oid, fallback) {
  const found = Array.isArray(attributes) && attributes.find((a) => a && a.oid === oid);
  return found ? str(found.value) : str(fallback);
}

function pickerSelect(index) {
  const items = $('pickerList').children;
  if (picker.selected >= 0 && items[picker.selected]) items[picker.selected].setAttribute('aria-selected', 'false');
  picker.selected = index;
  if (!items[index]) return;
  items[index].setAttribute('aria-selected', 'true');
  items[index].scrollIntoView({ block: 'nearest' });
}

function pickerChoose() {
  const cert = picker.certificates[picker.selected];
  if (!cert) {
    $('pickerError').textContent = text('pickerChooseOne', 'Choose a certificate in the list.');
    $('pickerError').hidden = false;
    return;
  }
  answer(str(cert.thumbprint));
}

function showPicker(data) {
  document.title = `Morvell — ${text('pickerTitle', 'Choose a certificate')}`;
  picker.certificates = Array.isArray(data.certificates) ? data.certificates.filter((c) => c && typeof c === 'object') : [];
  const list = $('pickerList');
  picker.certificates.forEach((cert, index) => {
    const item = document.createElement('li');
    item.setAttribute('role', 'option');
    item.setAttribute('aria-selected', 'false');
    item.dataset.thumbprint = str(cert.thumbprint);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = attributeOf(cert.subjectAttributes, '2.5.4.3', cert.subject);
    const issuer = document.createElement('span');
    issuer.className = 'meta';
    issuer.textContent = `${text('issuer', 'Issued by')}: ${attributeOf(cert.issuerAttributes, '2.5.4.3', cert.issuer)}`;
    const validity = document.createElement('span');
    validity.className = 'meta';
    const state = CERT_STATES.has(cert.state) ? ` (${text(`state_${cert.state}`, cert.state)})` : '';
    validity.textContent = `${localTimeText(cert.notBefore)} — ${localTimeText(cert.notAfter)}${state}`;
    const key = document.createElement('span');
    key.className = 'meta';
    key.textContent = `${text('privateKeyLabel', 'Private key')}: ${cert.privateKey === true ? text('privateKeyPresent', 'On this computer') : text('privateKeyAbsent', 'Not on this computer')}`;
    item.append(name, issuer, validity, key);
    item.addEventListener('click', () => pickerSelect(index));
    item.addEventListener('dblclick', () => {
      pickerSelect(index);
      pickerChoose();
    });
    list.append(item);
  });
  $('pickerEmpty').hidden = picker.certificates.length > 0;
  $('pickerChoose').disabled = picker.certificates.length === 0;
  $('pickerChoose').addEventListener('click', pickerChoose);
  $('pickerCancel').addEventListener('click', () => answer(null));
  list.addEventListener('keydown', (event) => {
    const count = picker.certificates.length;
    if (event.key === 'ArrowDown' && count) pickerSelect(Math.min(count - 1, picker.selected + 1));
    else if (event.key === 'ArrowUp' && count) pickerSelect(Math.max(0, picker.selected - 1));
    else if (event.key === 'Enter' && picker.selected >= 0) pickerChoose();
    else return;
    event.preventDefault();
  });
  return picker.certificates.length ? list : $('pickerCancel');
}

// --- PIN prompt -----------------------------------------------------------------------------

function clearPins() {
  $('pin1').value = '';
  $('pin2').value = '';
}

function showPin(data) {
  const isNew = data.purpose === 'new';
  document.title = `Morvell — ${text('pinLabel', 'PIN')}`;
  $('pinTitle').textContent = isNew
    ? text('pinNewTitle', 'Choose a PIN for the new key')
    : text('pinUnlockTitle', 'Enter the PIN of the key');
  $('pinContainer').textContent = str(data.container);
  $('pin2Row').hidden = !isNew;
  $('pinNone').hidden = !isNew;
  if (!isNew && Number.isSafeInteger(data.triesLeft)) {
    $('pinTriesLeft').textContent = String(data.triesLeft);
    $('pinTries').hidden = false;
  }
  const error = (message) => {
    $('pinError').textContent = message;
    $('pinError').hidden = !message;
  };
  $('pinForm').addEventListener('submit', (event) => {
    event.preventDefault();
    const pin = $('pin1').value;
    if (pin === '') {
      error(text('pinEmpty', 'Type the PIN.'));
      return;
    }
    if (new TextEncoder().encode(pin).length > MAX_PIN_BYTES) {
      error(text('pinTooLong', 'A PIN holds at most 256 bytes.'));
      return;
    }
    if (isNew && pin !== $('pin2').value) {
      error(text('pinMismatch', 'The two PINs differ.'));
      $('pin2').value = '';
      $('pin2').focus();
      return;
    }
    clearPins();
    answer(pin);
  });
  $('pinNone').addEventListener('click', () => {
    clearPins();
    answer('');
  });
  $('pinCancel').addEventListener('click', () => {
    clearPins();
    answer(null);
  });
  return $('pin1');
}

// --- The page -------------------------------------------------------------------------------

const SHOW = {
  messageBox: showMessageBox,
  certificateView: showCertificateView,
  consent: showConsent,
  operation: showOperationPrompt,
  fileDialog: showFileDialog,
  pin: showPin,
  picker: showPicker,
};

// Escape gives the answer a window closed without a choice gives.
const SAFE_ANSWER = { messageBox: 1, certificateView: true, consent: 'refuse', operation: 'cancel', fileDialog: null, pin: null, picker: null };

function show(message) {
  const showKind = SHOW[message.kind];
  if (!showKind) return;
  kind = message.kind;
  const data = message.data && typeof message.data === 'object' ? message.data : {};
  $('origin').textContent = str(data.origin);
  $('originBar').hidden = false;
  const focus = showKind(data);
  $(kind).hidden = false;
  focus.focus();
}

port.onMessage.addListener((message) => {
  if (!message || typeof message !== 'object') return;
  if (message.gone) {
    $('gone').hidden = false;
    window.close();
    return;
  }
  if (kind === null) show(message);
  else if (kind === 'fileDialog' && message.listing) showListing(message.listing);
});

// The worker stopped or the call ended elsewhere: nobody is waiting for this dialog.
port.onDisconnect.addListener(() => window.close());

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || kind === null) return;
  event.preventDefault();
  if (kind === 'fileDialog' && files.waiting) return;
  if (kind === 'fileDialog' && !$('fileReplace').hidden) {
    $('fileReplaceNo').click();
    return;
  }
  if (kind === 'pin') clearPins();
  answer(SAFE_ANSWER[kind]);
});

localize();
port.postMessage({ token: location.hash.slice(1) });
