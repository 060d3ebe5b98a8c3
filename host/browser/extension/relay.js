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

  function serve(port) {
    port.onmessage = (event) => {
      const m = event.data;
      if (!m || typeof m !== 'object' || !Number.isSafeInteger(m.id)) return;
      const reply = (answer) => port.postMessage(Object.assign({ id: m.id }, answer));
      let request;
      if (m.kind === 'describe') {
        request = { type: 'describe' };
      } else if (m.kind === 'call' && typeof m.method === 'string' && Array.isArray(m.params)) {
        request = { type: 'call', method: m.method, params: m.params };
      } else {
        reply({ error: { name: 'BadRequest', message: 'Morvell: malformed request' } });
        return;
      }
      try {
        chrome.runtime.sendMessage(request, (answer) => {
          const lost = chrome.runtime.lastError;
          if (lost || !answer || typeof answer !== 'object') {
            reply(lostCall(lost ? lost.message : 'no answer'));
          } else if (answer.error) {
            reply({ error: answer.error });
          } else {
            reply({ result: answer.result });
          }
        });
      } catch (e) {
        // The extension was reloaded or removed under this page.
        reply(lostCall(e && e.message ? e.message : String(e)));
      }
    };
  }
})();
