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
    return { error: { name: 'HostError', message: `Morvell: the extension stopped during the call (${why})` } };
  }

  // One port to the worker for this document, opened on the first call and again after the
  // worker stops (which closes it). A port costs less per call than a message of its own.
  let worker = null;

  function workerPort() {
    if (worker) return worker;
    const port = chrome.runtime.connect({ name: 'morvell-page' });
    const w = { port, nextSeq: 1, pending: new Map() };
    port.onMessage.addListener((m) => {
      if (!m || typeof m !== 'object') return;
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
    });
    worker = w;
    return w;
  }

  function toWorker(request, reply) {
    try {
      const w = workerPort();
      const seq = w.nextSeq++;
      w.pending.set(seq, reply);
      w.port.postMessage({ seq, request });
    } catch (e) {
      // The extension was reloaded or removed under this page.
      worker = null;
      reply(lostCall(e && e.message ? e.message : String(e)));
    }
  }

  function serve(port) {
    port.onmessage = (event) => {
      const m = event.data;
      if (!m || typeof m !== 'object' || !Number.isSafeInteger(m.id)) return;
      const reply = (answer) =>
        port.postMessage(answer.error ? { id: m.id, error: answer.error } : { id: m.id, result: answer.result });
      if (m.kind === 'describe') {
        toWorker({ type: 'describe' }, reply);
      } else if (m.kind === 'call' && typeof m.method === 'string' && Array.isArray(m.params)) {
        toWorker({ type: 'call', method: m.method, params: m.params }, reply);
      } else {
        reply({ error: { name: 'BadRequest', message: 'Morvell: malformed request' } });
      }
    };
  }
})();
