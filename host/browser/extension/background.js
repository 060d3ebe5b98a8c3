// The extension's service worker (Chromium) or event page (Firefox): the one place that talks
// to morvell-host. Pages reach it through relay.js; the origin of every call is the one the
// browser gives (sender.origin), never one a page names. The browser may stop this worker at
// any time, so nothing lasting lives only here: the host port is opened on the first call after
// each start, a call in flight when the worker or the host goes away fails cleanly, and the
// origins this session refuses are kept in storage.session.
'use strict';

const HOST_NAME = 'ru.morvell.host';
const DIALOG_PAGE = chrome.runtime.getURL('dialog.html');
const DIALOG_PORT = 'morvell-dialog';
const PAGE_PORT = 'morvell-page';

// Outer sizes of the dialog windows, each big enough for its content at the default font.
const DIALOG_SIZE = {
  messageBox: { width: 460, height: 240 },
  certificateView: { width: 640, height: 720 },
  consent: { width: 500, height: 300 },
  consentOperation: { width: 620, height: 720 },
  operation: { width: 620, height: 700 },
  fileDialog: { width: 660, height: 600 },
  pin: { width: 460, height: 400 },
  picker: { width: 720, height: 480 },
};

// What a dialog answers when it is closed without a choice: the safe one.
const DEFAULT_ANSWER = {
  messageBox: 1,
  certificateView: true,
  consent: 'refuse',
  operation: 'cancel',
  fileDialog: null,
  pin: null,
  picker: null,
};

// Prompts cancelled in a row after which an origin is refused for the rest of the session.
const CANCELS_TO_REFUSE = 3;

// The host port of this worker's life, or null until the next call opens one.
let host = null;
// Open dialogs by token, whichever connection raised them.
const dialogs = new Map();

function failure(name, message, failureValue) {
  const error = { name, message };
  if (failureValue !== undefined) error.failureValue = failureValue;
  return { error };
}

// --- Origins refused for this browser session ----------------------------------------------
//
// storage.session outlives this worker and ends with the browser session. `refused` holds the
// origins refused at a consent prompt, `cancels` how many prompts in a row each origin's user
// cancelled. The copy in memory answers at once; every change is written through.
const standing = { refused: new Set(), cancels: new Map() };
const standingLoaded = chrome.storage.session
  .get(['refused', 'cancels'])
  .then((stored) => {
    for (const origin of Array.isArray(stored.refused) ? stored.refused : []) standing.refused.add(origin);
    const cancels = stored.cancels && typeof stored.cancels === 'object' ? stored.cancels : {};
    for (const [origin, count] of Object.entries(cancels)) {
      if (Number.isSafeInteger(count)) standing.cancels.set(origin, count);
    }
  })
  .catch(() => {
    // Nothing stored can be read: this worker's own refusals still count from here on.
  });

function saveStanding() {
  const cancels = {};
  for (const [origin, count] of standing.cancels) cancels[origin] = count;
  chrome.storage.session.set({ refused: [...standing.refused], cancels }).catch(() => {});
}

function isRefused(origin) {
  return standing.refused.has(origin) || (standing.cancels.get(origin) || 0) >= CANCELS_TO_REFUSE;
}

// How the user ended a prompt of `origin`: 'refused' (the consent prompt), 'cancelled' (any
// prompt's safe answer) or 'answered'.
function notePrompt(origin, outcome) {
  if (outcome === 'refused') {
    standing.refused.add(origin);
  } else if (outcome === 'cancelled') {
    standing.cancels.set(origin, (standing.cancels.get(origin) || 0) + 1);
  } else if (standing.cancels.has(origin)) {
    standing.cancels.delete(origin);
  } else {
    return;
  }
  saveStanding();
}

// --- The version handshake and the codes of lost calls -------------------------------------
//
// Each new host port starts with a hello naming the protocol; a host of another one refuses
// every call with VersionMismatch. A port that ends before its hello is answered could not
// start the host (HostUnavailable); one that ends later lost its host (HostCrashed).
const PROTOCOL = 2;
const EXTENSION_VERSION = chrome.runtime.getManifest().version;

function sayHello(conn) {
  const id = conn.nextId++;
  conn.hello = new Promise((resolve) => {
    conn.calls.set(id, {
      hello: true,
      reply: (answer) => {
        conn.helloDone = true;
        resolve(helloOutcome(answer));
      },
    });
  });
  sendToHost(conn, { id, hello: { protocol: PROTOCOL, extension: EXTENSION_VERSION } });
}

// A host older than the handshake takes the hello for a bad request: a mismatch all the same.
function helloOutcome(answer) {
  const error = answer && answer.error;
  if (!error || (error.name !== 'BadRequest' && error.name !== 'VersionMismatch')) return answer;
  const message = typeof error.message === 'string' && error.name === 'VersionMismatch' ? error.message : 'morvell-host does not speak this protocol';
  return {
    error: {
      name: 'VersionMismatch',
      code: 'VersionMismatch',
      message: `Morvell: the extension ${EXTENSION_VERSION} and the host differ (${message}); update both to the same release`,
    },
  };
}

// Whether a call may go to the host of `conn`: its hello answered, the host of our protocol.
async function helloRefusal(conn) {
  const hello = await conn.hello;
  if (hello.error && hello.error.code === 'VersionMismatch') return hello;
  if (conn.closed) {
    return hello.error ? hello : { error: { name: 'HostError', code: 'HostCrashed', message: 'Morvell host: the host closed the connection' } };
  }
  return null;
}

function lostCode(conn, why) {
  if (!conn.helloDone) return 'HostUnavailable';
  return why === 'no page uses the host' ? 'HostError' : 'HostCrashed';
}

// The versions for a page: what the hello of the current port answered.
async function versionAnswer() {
  let conn;
  try {
    conn = connectHost();
  } catch (e) {
    return { error: { name: 'HostError', code: 'HostUnavailable', message: `Morvell host: ${e && e.message ? e.message : String(e)}` } };
  }
  const hello = await conn.hello;
  if (hello.error) return hello;
  const info = hello.result && typeof hello.result === 'object' ? hello.result : {};
  return {
    result: {
      extension: EXTENSION_VERSION,
      host: typeof info.host === 'string' ? info.host : null,
      protocol: Number.isSafeInteger(info.protocol) ? info.protocol : null,
    },
  };
}

// --- The host port ---------------------------------------------------------------------------

function connectHost() {
  if (host && !host.closed) return host;
  const port = chrome.runtime.connectNative(HOST_NAME);
  const conn = { port, closed: false, nextId: 1, calls: new Map(), parts: new Map() };
  port.onMessage.addListener((message) => onHostMessage(conn, message));
  port.onDisconnect.addListener((p) => {
    // Chromium reports why in lastError, Firefox in port.error.
    const lastError = chrome.runtime.lastError;
    const why =
      (lastError && lastError.message) || (p && p.error && p.error.message) || 'the host closed the connection';
    closeConnection(conn, why);
  });
  host = conn;
  sayHello(conn);
  return conn;
}

function closeConnection(conn, why) {
  if (conn.closed) return;
  conn.closed = true;
  if (host === conn) host = null;
  const calls = [...conn.calls.values()];
  conn.calls.clear();
  conn.parts.clear();
  const code = lostCode(conn, why);
  for (const call of calls) call.reply({ error: { name: 'HostError', code, message: `Morvell host: ${why}` } });
  // Their calls are gone: nobody waits for an answer.
  for (const dialog of [...dialogs.values()]) {
    if (dialog.conn === conn) closeDialogWindow(dialog);
  }
}

function sendToHost(conn, message) {
  if (conn.closed) return;
  try {
    conn.port.postMessage(message);
  } catch (e) {
    closeConnection(conn, e && e.message ? e.message : String(e));
  }
}

// --- Page requests ---------------------------------------------------------------------------

// The origin of a content script's page, as the browser gives it. A sandboxed document's
// origin is the opaque "null" whatever its URL says, so the URL is read only when the browser
// gives no origin at all (Firefox before 80); "null" is no origin either way.
function senderOrigin(sender) {
  if (sender.id !== chrome.runtime.id || !sender.tab) return null;
  let origin = sender.origin;
  if (origin === undefined) {
    try {
      origin = new URL(sender.url).origin;
    } catch {
      return null;
    }
  }
  if (typeof origin !== 'string' || origin === '' || origin === 'null') return null;
  return origin;
}

// A file the user picked in the page: its name and its bytes, nothing else.
function isFileObject(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const keys = Object.keys(value).sort();
  return (
    keys.length === 2 && keys[0] === 'base64' && keys[1] === 'name' &&
    typeof value.name === 'string' && typeof value.base64 === 'string'
  );
}

function isParam(value) {
  return (
    value === null ||
    typeof value === 'string' ||
    typeof value === 'boolean' ||
    Number.isSafeInteger(value) ||
    isFileObject(value)
  );
}

async function onPageRequest(request, sender, reply, notify, source) {
  const origin = senderOrigin(sender);
  if (!origin) {
    reply(failure('OriginNotAllowed', 'Morvell: the calling page has no origin'));
    return;
  }
  let message;
  if (request.type === 'version') {
    reply(await versionAnswer());
    return;
  }
  if (request.type === 'describe') {
    message = { origin, method: 'describe' };
  } else if (request.type === 'pickCertificate') {
    message = { origin, method: 'pickCertificate' };
  } else if (typeof request.method === 'string' && Array.isArray(request.params) && request.params.every(isParam)) {
    message = { origin, method: request.method, params: request.params };
  } else {
    reply(failure('BadRequest', 'Morvell: malformed call'));
    return;
  }
  await standingLoaded;
  if (isRefused(origin)) {
    reply(failure('OriginNotAllowed', `Morvell: ${origin} was refused in this browser session`));
    return;
  }
  let conn;
  try {
    conn = connectHost();
  } catch (e) {
    reply(failure('HostError', `Morvell host: ${e && e.message ? e.message : String(e)}`));
    return;
  }
  const refusal = await helloRefusal(conn);
  if (refusal) {
    reply(refusal);
    return;
  }
  const id = conn.nextId++;
  conn.calls.set(id, { reply, tab: sender.tab, origin, notify, source });
  sendToHost(conn, { id, ...message });
}

// --- Host messages ---------------------------------------------------------------------------

const PROMPTS = {
  messageBox: 'messageBox',
  certificateView: 'certificateView',
  consentPrompt: 'consent',
  operationPrompt: 'operation',
  fileDialog: 'fileDialog',
  pinPrompt: 'pin',
  certificatePicker: 'picker',
};

function onHostMessage(conn, message) {
  if (conn.closed || !message || typeof message !== 'object' || !Number.isSafeInteger(message.id)) return;
  const id = message.id;
  if (typeof message.part === 'string') {
    const parts = conn.parts.get(id) || [];
    parts.push(message.part);
    if (message.more) {
      conn.parts.set(id, parts);
      return;
    }
    conn.parts.delete(id);
    try {
      message = JSON.parse(parts.join(''));
    } catch (e) {
      message = { id, error: { name: 'HostError', message: `Morvell host: an unreadable answer (${e.message})` } };
    }
    if (!message || typeof message !== 'object' || message.id !== id) {
      message = { id, error: { name: 'HostError', message: 'Morvell host: an answer in parts for another call' } };
    }
  }
  const call = conn.calls.get(id);
  if (!call) return;

  // A file dialog stays open over its listings; any other message of its call means the host
  // took the choice, and the dialog's work is done.
  const fileDialog = call.fileDialog;
  if (message.fileDialogListing && typeof message.fileDialogListing === 'object') {
    if (fileDialog) listingForDialog(fileDialog, message.fileDialogListing);
    return;
  }
  if (fileDialog) {
    call.fileDialog = null;
    closeDialogWindow(fileDialog);
  }

  if ('result' in message) {
    conn.calls.delete(id);
    if (call.hello) {
      call.reply({ result: message.result });
      return;
    }
    call.reply(message.status && typeof message.status === 'object' ? { result: message.result, status: message.status } : { result: message.result });
    releaseIdleHost();
  } else if (message.error && typeof message.error === 'object') {
    conn.calls.delete(id);
    const name = typeof message.error.name === 'string' ? message.error.name : 'HostError';
    const text = typeof message.error.message === 'string' ? message.error.message : '';
    const value = message.error.failureValue;
    const failureValue = name === 'UserCancelled' && (typeof value === 'string' || typeof value === 'boolean') ? value : undefined;
    const refused = failure(name, text, failureValue);
    if (typeof message.error.code === 'string') refused.error.code = message.error.code;
    if (Array.isArray(message.error.messages)) refused.error.messages = message.error.messages.filter((m) => typeof m === 'string');
    call.reply(refused);
    if (!call.hello) releaseIdleHost();
  } else {
    for (const [key, kind] of Object.entries(PROMPTS)) {
      if (message[key] && typeof message[key] === 'object') {
        openDialog(conn, id, call, kind, message[key]);
        return;
      }
    }
  }
}

// --- Dialogs ---------------------------------------------------------------------------------

function dialogSize(kind, data) {
  if (kind === 'consent' && data.operation && typeof data.operation === 'object') return DIALOG_SIZE.consentOperation;
  return DIALOG_SIZE[kind];
}

// A dialog is an extension page in a popup window of its own: the page that made the call
// cannot reach into it, read it or press its buttons. It shows the origin this worker holds
// for the call, not one named by anyone else.
function openDialog(conn, id, call, kind, data) {
  const token = crypto.randomUUID();
  const shown = { ...data, origin: call.origin };
  const dialog = { token, conn, id, kind, data: shown, origin: call.origin, windowId: null, done: false, port: null };
  dialog.notify = promptNotice(call, kind);
  dialogs.set(token, dialog);
  if (kind === 'fileDialog') {
    dialog.chosen = false;
    call.fileDialog = dialog;
  }
  const size = dialogSize(kind, shown);
  const create = (bounds) => {
    const options = { url: `${DIALOG_PAGE}#${token}`, type: 'popup', focused: true, width: size.width, height: size.height };
    if (bounds) {
      options.left = Math.max(0, Math.round(bounds.left + (bounds.width - size.width) / 2));
      options.top = Math.max(0, Math.round(bounds.top + (bounds.height - size.height) / 3));
    }
    chrome.windows.create(options, (win) => {
      if (chrome.runtime.lastError || !win) {
        // No window: nobody can answer, so the call goes on as if it had been closed.
        finishDialog(dialog, undefined);
        return;
      }
      dialog.windowId = win.id;
      if (dialog.done) removeWindow(win.id);
    });
  };
  // Over the calling tab's window when it can be found.
  chrome.windows.get(call.tab.windowId, (win) => {
    const bounds = !chrome.runtime.lastError && win && Number.isFinite(win.left) && Number.isFinite(win.width) ? win : null;
    create(bounds);
  });
}

// Tells the page that a dialog of its call waits on the user; the function returned tells it
// the dialog is gone, once.
function promptNotice(call, kind) {
  if (typeof call.notify !== 'function') return null;
  call.notify({ waiting: true, kind });
  let told = false;
  return () => {
    if (told) return;
    told = true;
    call.notify({ waiting: false, kind });
  };
}

function removeWindow(windowId) {
  chrome.windows.remove(windowId, () => void chrome.runtime.lastError);
}

function isPlainName(name) {
  return (
    typeof name === 'string' &&
    name !== '' &&
    !name.startsWith('.') &&
    !/[/\\\0]/.test(name) &&
    new TextEncoder().encode(name).length <= 255
  );
}

function validAnswer(kind, answer) {
  switch (kind) {
    case 'messageBox':
      return answer === 1;
    case 'certificateView':
      return answer === true;
    case 'consent':
      return answer === 'once' || answer === 'always' || answer === 'refuse';
    case 'operation':
      return answer === 'allow' || answer === 'cancel';
    case 'fileDialog':
      return (
        answer === null ||
        (!!answer &&
          typeof answer === 'object' &&
          typeof answer.directory === 'string' &&
          answer.directory.startsWith('/') &&
          isPlainName(answer.name) &&
          typeof answer.replace === 'boolean')
      );
    case 'pin':
      return answer === null || typeof answer === 'string';
    case 'picker':
      return answer === null || (typeof answer === 'string' && /^[0-9a-f]{40}$/.test(answer));
    default:
      return false;
  }
}

// The message that tells the host how dialog `kind` ended, and how that counts for the origin.
function answerMessage(dialog, answer) {
  const id = dialog.id;
  switch (dialog.kind) {
    case 'messageBox':
      return [{ id, messageBoxClosed: answer }, null];
    case 'certificateView':
      return [{ id, certificateViewClosed: true }, null];
    case 'consent':
      return [{ id, consent: answer }, answer === 'refuse' ? 'refused' : 'answered'];
    case 'operation':
      return [{ id, operationConsent: answer }, answer === 'cancel' ? 'cancelled' : 'answered'];
    case 'fileDialog':
      return [
        { id, fileDialogChosen: answer && { directory: answer.directory, name: answer.name, replace: answer.replace } },
        answer === null ? 'cancelled' : 'answered',
      ];
    case 'picker':
      return [{ id, certificatePicked: answer }, answer === null ? 'cancelled' : 'answered'];
    default:
      return [{ id, pin: answer }, answer === null ? 'cancelled' : 'answered'];
  }
}

// Tells the host how the dialog ended (answer undefined: closed without a choice) and, except
// for a file dialog whose choice the host may still turn down, closes its window. Only the
// first ending counts.
function finishDialog(dialog, answer) {
  if (dialog.done) return;
  // A chosen file waits for the host's word; the dialog cannot take it back meanwhile.
  if (dialog.kind === 'fileDialog' && dialog.chosen && !dialog.windowGone) return;
  const dismissed = dialog.abandoned && dialog.kind === 'consent' && answer === 'dismiss';
  if (!dismissed && !validAnswer(dialog.kind, answer)) answer = DEFAULT_ANSWER[dialog.kind];
  const [message, outcome] = answerMessage(dialog, answer);
  // A dialog whose page went away was answered by nobody: it does not count against the site.
  if (outcome && !dialog.abandoned) notePrompt(dialog.origin, outcome);
  if (dialog.kind === 'fileDialog' && answer !== null && !dialog.windowGone) {
    // Open until the host answers: a listing with an error keeps it, anything else ends it.
    dialog.chosen = true;
    sendToHost(dialog.conn, message);
    return;
  }
  dialog.done = true;
  dialogs.delete(dialog.token);
  sendToHost(dialog.conn, message);
  closeDialogWindow(dialog);
}

function closeDialogWindow(dialog) {
  if (dialog.notify) dialog.notify();
  dialog.done = true;
  dialogs.delete(dialog.token);
  if (dialog.windowId !== null) removeWindow(dialog.windowId);
}

// A listing for an open file dialog: the directory it moves to, or the host's word that the
// choice was not taken. A dialog whose window went meanwhile cancels.
function listingForDialog(dialog, listing) {
  if (dialog.done) return;
  dialog.chosen = false;
  if (dialog.windowGone || !dialog.port) {
    finishDialog(dialog, null);
    return;
  }
  try {
    dialog.port.postMessage({ listing });
  } catch {
    finishDialog(dialog, null);
  }
}

// The dialog's window or page went away without a choice.
function dialogGone(dialog) {
  dialog.windowGone = true;
  dialog.port = null;
  // A chosen file the host has not answered yet: its listing, should it come, cancels.
  if (dialog.kind === 'fileDialog' && dialog.chosen) return;
  finishDialog(dialog, undefined);
}

// The page that asked is gone (closed, reloaded, navigated away): its open dialogs close, each
// ending as cancelled — a consent prompt with "dismiss", which leaves the site undecided — so
// that nothing is signed or decrypted for a page that is no longer there.
function abandonDialogsOf(source) {
  for (const dialog of [...dialogs.values()]) {
    const call = dialog.conn.calls.get(dialog.id);
    if (!call || call.source !== source) continue;
    dialog.abandoned = true;
    dialog.windowGone = true;
    finishDialog(dialog, dialog.kind === 'consent' ? 'dismiss' : undefined);
  }
}

// Pages whose relay holds a port to this worker. When the last one goes and nothing waits, the
// host is let go: it would otherwise live as long as the browser keeps this worker.
let pagePorts = 0;

function releaseIdleHost() {
  if (pagePorts > 0 || !host || host.calls.size > 0) return;
  const conn = host;
  closeConnection(conn, 'no page uses the host');
  try {
    conn.port.disconnect();
  } catch {
    // already gone
  }
}

// A page's relay holds one port to this worker; each of its messages is one request.
function onPagePort(port) {
  const sender = port.sender || {};
  const source = {};  // what this page's calls are known by
  pagePorts++;
  port.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object' || !Number.isSafeInteger(message.seq)) return;
    const request = message.request;
    const reply = (answer) => {
      try {
        port.postMessage({ seq: message.seq, answer });
      } catch {
        // the page went away; its answer has nowhere to go
      }
    };
    // That a dialog of this request opened or closed: its kind, nothing it shows.
    const notify = (prompt) => {
      try {
        port.postMessage({ seq: message.seq, prompt });
      } catch {
        // the page went away
      }
    };
    if (!request || typeof request !== 'object' || (request.type !== 'describe' && request.type !== 'call' && request.type !== 'version' && request.type !== 'pickCertificate')) {
      reply(failure('BadRequest', 'Morvell: malformed call'));
      return;
    }
    onPageRequest(request, sender, reply, notify, source);
  });
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    abandonDialogsOf(source);
    pagePorts--;
    releaseIdleHost();
  });
}

// What a dialog page may ask besides its answer: a file dialog's move to another directory.
function onDialogMessage(dialog, message) {
  if ('answer' in message) {
    finishDialog(dialog, message.answer);
  } else if (dialog.kind === 'fileDialog' && typeof message.list === 'string' && message.list.startsWith('/')) {
    if (!dialog.chosen) sendToHost(dialog.conn, { id: dialog.id, fileDialogList: { directory: message.list } });
  }
}

// A dialog page holds a port to this worker: it asks for what to show, sends the user's
// answer, and its port closing means its window is gone. When this worker stops, the
// dialog sees its port close and closes itself: the call it belonged to is lost anyway.
chrome.runtime.onConnect.addListener((port) => {
  if (port.name === PAGE_PORT) {
    onPagePort(port);
    return;
  }
  if (port.name !== DIALOG_PORT) return;
  const sender = port.sender || {};
  if (sender.id !== chrome.runtime.id || typeof sender.url !== 'string' || !sender.url.startsWith(DIALOG_PAGE)) {
    port.disconnect();
    return;
  }
  let dialog = null;
  port.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object') return;
    if (dialog === null) {
      const found = dialogs.get(message.token);
      if (!found || found.done || found.port) {
        port.postMessage({ gone: true });
        return;
      }
      dialog = found;
      dialog.port = port;
      port.postMessage({ kind: dialog.kind, data: dialog.data });
      return;
    }
    onDialogMessage(dialog, message);
  });
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    if (dialog && dialog.port === port) dialogGone(dialog);
  });
});

// A popup closed before its page connected.
chrome.windows.onRemoved.addListener((windowId) => {
  for (const dialog of [...dialogs.values()]) {
    if (dialog.windowId === windowId) dialogGone(dialog);
  }
});
