// The extension's service worker (Chromium) or event page (Firefox): the one place that talks
// to morvell-host. Pages reach it through relay.js; the origin of every call is the one the
// browser gives (sender.origin), never one a page names. The browser may stop this worker at
// any time, so nothing lasting lives here: the host port is opened on the first call after
// each start, and a call in flight when the worker or the host goes away fails cleanly.
'use strict';

const HOST_NAME = 'ru.morvell.host';
const DIALOG_PAGE = chrome.runtime.getURL('dialog.html');
const DIALOG_PORT = 'morvell-dialog';
const PAGE_PORT = 'morvell-page';

const DIALOG_SIZE = {
  messageBox: { width: 440, height: 220 },
  certificateView: { width: 620, height: 520 },
  consent: { width: 480, height: 260 },
};

// What a dialog answers when it is closed without a choice: a message box has only OK, and an
// undecided consent prompt refuses.
const DEFAULT_ANSWER = { messageBox: 1, certificateView: true, consent: 'refuse' };

// The host port of this worker's life, or null until the next call opens one.
let host = null;
// Open dialogs by token, whichever connection raised them.
const dialogs = new Map();

function failure(name, message) {
  return { error: { name, message } };
}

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
  return conn;
}

function closeConnection(conn, why) {
  if (conn.closed) return;
  conn.closed = true;
  if (host === conn) host = null;
  const calls = [...conn.calls.values()];
  conn.calls.clear();
  conn.parts.clear();
  for (const call of calls) call.reply(failure('HostError', `Morvell host: ${why}`));
  for (const dialog of [...dialogs.values()]) {
    if (dialog.conn === conn) finishDialog(dialog, undefined);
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

// The origin of a content script's page, as the browser gives it. Firefox versions without
// sender.origin still give the document's URL, which the page cannot choose either.
function senderOrigin(sender) {
  if (sender.id !== chrome.runtime.id || !sender.tab) return null;
  if (typeof sender.origin === 'string' && sender.origin !== '' && sender.origin !== 'null') return sender.origin;
  try {
    const origin = new URL(sender.url).origin;
    return origin === 'null' ? null : origin;
  } catch {
    return null;
  }
}

function isParam(value) {
  return value === null || typeof value === 'string' || typeof value === 'boolean' || Number.isSafeInteger(value);
}

function onPageRequest(request, sender, reply) {
  const origin = senderOrigin(sender);
  if (!origin) {
    reply(failure('OriginNotAllowed', 'Morvell: the calling page has no origin'));
    return;
  }
  let message;
  if (request.type === 'describe') {
    message = { origin, method: 'describe' };
  } else if (typeof request.method === 'string' && Array.isArray(request.params) && request.params.every(isParam)) {
    message = { origin, method: request.method, params: request.params };
  } else {
    reply(failure('BadRequest', 'Morvell: malformed call'));
    return;
  }
  let conn;
  try {
    conn = connectHost();
  } catch (e) {
    reply(failure('HostError', `Morvell host: ${e && e.message ? e.message : String(e)}`));
    return;
  }
  const id = conn.nextId++;
  conn.calls.set(id, { reply, tab: sender.tab });
  sendToHost(conn, { id, ...message });
}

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
  if ('result' in message) {
    conn.calls.delete(id);
    call.reply({ result: message.result });
    releaseIdleHost();
  } else if (message.error && typeof message.error === 'object') {
    conn.calls.delete(id);
    const name = typeof message.error.name === 'string' ? message.error.name : 'HostError';
    const text = typeof message.error.message === 'string' ? message.error.message : '';
    call.reply(failure(name, text));
    releaseIdleHost();
  } else if (message.messageBox && typeof message.messageBox === 'object') {
    openDialog(conn, id, call, 'messageBox', message.messageBox);
  } else if (message.certificateView && typeof message.certificateView === 'object') {
    openDialog(conn, id, call, 'certificateView', message.certificateView);
  } else if (message.consentPrompt && typeof message.consentPrompt === 'object') {
    openDialog(conn, id, call, 'consent', message.consentPrompt);
  }
}

// A dialog is an extension page in a popup window of its own: the page that made the call
// cannot reach into it, read it or press its buttons.
function openDialog(conn, id, call, kind, data) {
  const token = crypto.randomUUID();
  const dialog = { token, conn, id, kind, data, windowId: null, done: false };
  dialogs.set(token, dialog);
  const size = DIALOG_SIZE[kind];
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

function removeWindow(windowId) {
  chrome.windows.remove(windowId, () => void chrome.runtime.lastError);
}

function validAnswer(kind, answer) {
  if (kind === 'messageBox') return answer === 1;
  if (kind === 'certificateView') return answer === true;
  return answer === 'once' || answer === 'always' || answer === 'refuse';
}

// Tells the host how the dialog ended (answer undefined: closed without a choice) and closes
// its window. Only the first ending counts.
function finishDialog(dialog, answer) {
  if (dialog.done) return;
  dialog.done = true;
  dialogs.delete(dialog.token);
  if (!validAnswer(dialog.kind, answer)) answer = DEFAULT_ANSWER[dialog.kind];
  if (dialog.kind === 'messageBox') sendToHost(dialog.conn, { id: dialog.id, messageBoxClosed: answer });
  else if (dialog.kind === 'certificateView') sendToHost(dialog.conn, { id: dialog.id, certificateViewClosed: true });
  else sendToHost(dialog.conn, { id: dialog.id, consent: answer });
  if (dialog.windowId !== null) removeWindow(dialog.windowId);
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
    if (!request || typeof request !== 'object' || (request.type !== 'describe' && request.type !== 'call')) {
      reply(failure('BadRequest', 'Morvell: malformed call'));
      return;
    }
    onPageRequest(request, sender, reply);
  });
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    pagePorts--;
    releaseIdleHost();
  });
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
      dialog = dialogs.get(message.token) || null;
      if (!dialog || dialog.done) {
        port.postMessage({ gone: true });
        return;
      }
      port.postMessage({ kind: dialog.kind, data: dialog.data });
      return;
    }
    if ('answer' in message) finishDialog(dialog, message.answer);
  });
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    if (dialog) finishDialog(dialog, undefined);
  });
});

// A popup closed before its page connected.
chrome.windows.onRemoved.addListener((windowId) => {
  for (const dialog of [...dialogs.values()]) {
    if (dialog.windowId === windowId) finishDialog(dialog, undefined);
  }
});
