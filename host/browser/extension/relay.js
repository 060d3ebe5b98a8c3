// The relay between window.Morvell (page.js, the page's world) and the service worker.
// It runs in the extension's isolated world, where runtime messaging exists; the page hands
// it one MessagePort per Morvell.create() and every request and answer goes over that port.
// The page's origin is not part of anything relayed: the worker takes it from the browser.
(() => {
  'use strict';
  const HANDSHAKE = 'morvell:connect';

  // A capturing listener registered at document_start runs before any of the page's own, so
  // stopping the event keeps the handshake from the page's later listeners.
  window.addEventListener(
    'message',
    (event) => {
      if (event.source !== window || !event.data || event.data[HANDSHAKE] !== true) return;
      if (!event.ports || event.ports.length !== 1) return;
      event.stopImmediatePropagation();
      serve(event.ports[0]);
    },
    true,
  );

  function lostCall(why) {
    return {
      error: { name: 'HostError', code: 'ExtensionUnavailable', message: `Morvell: the extension stopped during the call (${why})` },
    };
  }

  // One port to the worker for this document, opened on the first call and again after the
  // worker stops (which closes it). A port costs less per call than a message of its own.
  let worker = null;

  function workerPort() {
    if (worker) return worker;
    const port = chrome.runtime.connect({ name: 'morvell-page' });
    const w = { port, nextSeq: 1, pending: new Map(), notices: new Map() };
    port.onMessage.addListener((m) => {
      if (!m || typeof m !== 'object') return;
      if (m.prompt && typeof m.prompt === 'object') {
        const notify = w.notices.get(m.seq);
        if (notify) notify({ waiting: m.prompt.waiting === true, kind: String(m.prompt.kind) });
        return;
      }
      w.notices.delete(m.seq);
      const reply = w.pending.get(m.seq);
      if (!reply) return;
      w.pending.delete(m.seq);
      reply(m.answer && typeof m.answer === 'object' ? m.answer : lostCall('no answer'));
    });
    port.onDisconnect.addListener(() => {
      const lost = chrome.runtime.lastError;
      if (worker === w) worker = null;
      const why = lost && lost.message ? lost.message : 'the worker stopped';
      for (const reply of w.pending.values()) reply(lostCall(why));
      w.pending.clear();
      w.notices.clear();
    });
    worker = w;
    return w;
  }

  function toWorker(request, reply, notify) {
    try {
      const w = workerPort();
      const seq = w.nextSeq++;
      w.pending.set(seq, reply);
      if (notify) w.notices.set(seq, notify);
      w.port.postMessage({ seq, request });
    } catch (e) {
      // The extension was reloaded or removed under this page.
      worker = null;
      reply(lostCall(e && e.message ? e.message : String(e)));
    }
  }

  // What a parameter may be: what page.js makes of a script's argument, a file picked in the
  // page included. Anything else is a request page.js did not make.
  function isParam(value) {
    if (value === null || typeof value === 'string' || typeof value === 'boolean') return true;
    if (typeof value === 'number') return Number.isSafeInteger(value);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
    const keys = Object.keys(value).sort();
    return (
      keys.length === 2 && keys[0] === 'base64' && keys[1] === 'name' &&
      typeof value.name === 'string' && typeof value.base64 === 'string'
    );
  }

  function serve(port) {
    port.onmessage = (event) => {
      const m = event.data;
      if (!m || typeof m !== 'object' || !Number.isSafeInteger(m.id)) return;
      const reply = (answer) =>
        port.postMessage(
          answer.error
            ? { id: m.id, error: answer.error }
            : answer.status
              ? { id: m.id, result: answer.result, status: answer.status }
              : { id: m.id, result: answer.result },
        );
      const notify = (prompt) => port.postMessage({ id: m.id, prompt });
      if (m.kind === 'describe' || m.kind === 'version' || m.kind === 'pickCertificate') {
        toWorker({ type: m.kind }, reply, notify);
      } else if (m.kind === 'call' && typeof m.method === 'string' && Array.isArray(m.params) && m.params.every(isParam)) {
        // Only the fields the worker reads, copied: nothing else of the page's object travels.
        const params = m.params.map((p) => (p && typeof p === 'object' ? { name: p.name, base64: p.base64 } : p));
        toWorker({ type: 'call', method: m.method, params }, reply, notify);
      } else {
        reply({ error: { name: 'BadRequest', message: 'Morvell: malformed request' } });
      }
    };
  }
})();
