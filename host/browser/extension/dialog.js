// The dialogs a call raises: a message box (OK), the certificate view (Close) and the consent
// prompt for an origin not yet decided (Allow once / Always / Refuse). The worker opens this
// page in a popup window with a token in the hash; the page asks the worker over a port what
// to show and answers over the same port. Everything shown is set as text, never as markup.
'use strict';

const ICONS = new Set(['exclamation', 'information', 'error', 'question']);
const CERT_FIELDS = ['subject', 'issuer', 'serialNumber', 'notBefore', 'notAfter', 'thumbprint'];

const port = chrome.runtime.connect({ name: 'morvell-dialog' });
let kind = null;
let answered = false;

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

function showMessageBox(data) {
  document.title = str(data.caption) || 'Morvell';
  const icon = document.getElementById('boxIcon');
  if (ICONS.has(data.icon)) {
    icon.src = `icons/${data.icon}.svg`;
    icon.dataset.icon = data.icon;
    icon.hidden = false;
  }
  document.getElementById('boxText').textContent = str(data.text);
  const ok = document.getElementById('ok');
  ok.addEventListener('click', () => answer(1));
  return ok;
}

function showCertificateView(data) {
  document.title = `Morvell — ${text('certificateTitle', 'Certificate')}`;
  const list = document.getElementById('certFields');
  for (const field of CERT_FIELDS) {
    const dt = document.createElement('dt');
    dt.textContent = text(field, field);
    const dd = document.createElement('dd');
    dd.id = `cert-${field}`;
    dd.textContent = str(data[field]);
    list.append(dt, dd);
  }
  document.getElementById('certBase64').textContent = str(data.base64);
  const close = document.getElementById('close');
  close.addEventListener('click', () => answer(true));
  return close;
}

function showConsent(data) {
  document.title = 'Morvell';
  document.getElementById('consentOrigin').textContent = str(data.origin);
  for (const choice of ['once', 'always', 'refuse']) {
    document.getElementById(choice).addEventListener('click', () => answer(choice));
  }
  // The safe choice takes the focus, so a stray Enter refuses.
  return document.getElementById('refuse');
}

function show(message) {
  kind = message.kind;
  const data = message.data && typeof message.data === 'object' ? message.data : {};
  let focus = null;
  if (kind === 'messageBox') focus = showMessageBox(data);
  else if (kind === 'certificateView') focus = showCertificateView(data);
  else if (kind === 'consent') focus = showConsent(data);
  else return;
  document.getElementById(kind).hidden = false;
  focus.focus();
}

port.onMessage.addListener((message) => {
  if (!message || typeof message !== 'object') return;
  if (message.gone) {
    document.getElementById('gone').hidden = false;
    window.close();
    return;
  }
  if (kind === null) show(message);
});

// The worker stopped or the call ended elsewhere: nobody is waiting for this dialog.
port.onDisconnect.addListener(() => window.close());

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || kind === null) return;
  event.preventDefault();
  answer(kind === 'messageBox' ? 1 : kind === 'certificateView' ? true : 'refuse');
});

localize();
port.postMessage({ token: location.hash.slice(1) });
