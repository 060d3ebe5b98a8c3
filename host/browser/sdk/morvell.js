// morvell.js — the page author's loader: tells whether the Morvell extension and morvell-host
// are there and speak the same protocol, and creates the control. Include it as a plain
// script; it defines window.MorvellLoader (see morvell.d.ts).
(() => {
  'use strict';
  if (typeof window === 'undefined' || window.MorvellLoader) return;

  // The extension defines window.Morvell at document start; a moment's wait covers a page that
  // loads this script before the extension's content script has run (a restart, say).
  function extension(timeoutMs) {
    if (window.Morvell) return Promise.resolve(window.Morvell);
    return new Promise((resolve) => {
      const started = Date.now();
      const poll = () => {
        if (window.Morvell) resolve(window.Morvell);
        else if (Date.now() - started >= timeoutMs) resolve(null);
        else setTimeout(poll, 50);
      };
      poll();
    });
  }

  const STATES = {
    VersionMismatch: 'version-mismatch',
    HostUnavailable: 'host-missing',
    HostCrashed: 'host-missing',
  };

  async function available(timeoutMs = 1000) {
    const api = await extension(timeoutMs);
    if (!api) {
      return {
        state: 'extension-missing',
        code: 'ExtensionUnavailable',
        extension: null,
        host: null,
        protocol: null,
        message: 'The Morvell extension is not installed or not enabled for this page.',
      };
    }
    try {
      const v = await api.version();
      return {
        state: 'ready',
        extension: v.extension,
        host: v.host,
        protocol: v.protocol,
        message: `Morvell ${v.host} is ready (extension ${v.extension}).`,
      };
    } catch (e) {
      const code = e && typeof e.code === 'string' ? e.code : 'HostUnavailable';
      return {
        state: STATES[code] || 'host-missing',
        code,
        extension: null,
        host: null,
        protocol: null,
        message:
          code === 'VersionMismatch'
            ? 'The Morvell extension and program are of different releases: update both.'
            : 'The Morvell program is not installed for this browser: run `morvell browser install` ' +
              '(and `morvell browser doctor` to see why).',
        detail: e && e.message,
      };
    }
  }

  async function create(options) {
    const api = await extension(1000);
    if (!api) {
      const e = new Error('The Morvell extension is not installed or not enabled for this page.');
      e.name = 'ExtensionUnavailable';
      e.code = 'ExtensionUnavailable';
      e.messages = [];
      throw e;
    }
    return api.create(options);
  }

  Object.defineProperty(window, 'MorvellLoader', {
    value: Object.freeze({ available, create }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
