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

  function refusal(name, message) {
    const e = new Error(message);
    e.name = name;
    e.code = name;
    e.messages = [];
    return e;
  }

  // SignBatch's items as an array: joined with "," as the control splits them. An item that
  // holds "," would split into two, so it is refused rather than signed as something else.
  function batchItems(items) {
    if (!Array.isArray(items)) return items;
    items.forEach((item, i) => {
      if (typeof item !== 'string') throw refusal('BadRequest', `SignBatch: item ${i + 1} is not a Base64 string`);
      if (item.includes(',')) throw refusal('BadRequest', `SignBatch: item ${i + 1} holds ","`);
    });
    return items.join(',');
  }

  // The control with SignBatch taking an array too; everything else, lastStatus included, is
  // the extension's own.
  function withBatchArrays(ctrl) {
    if (typeof ctrl.SignBatch !== 'function') return ctrl;
    const descriptors = Object.getOwnPropertyDescriptors(ctrl);
    const signBatch = ctrl.SignBatch;
    const SignBatch = {
      async SignBatch(items, ...rest) {
        return signBatch(batchItems(items), ...rest);
      },
    }.SignBatch;
    Object.defineProperty(SignBatch, 'length', { value: signBatch.length });
    descriptors.SignBatch = { ...descriptors.SignBatch, value: SignBatch };
    return Object.freeze(Object.defineProperties({}, descriptors));
  }

  async function create(options) {
    const api = await extension(1000);
    if (!api) throw refusal('ExtensionUnavailable', 'The Morvell extension is not installed or not enabled for this page.');
    return withBatchArrays(await api.create(options));
  }

  Object.defineProperty(window, 'MorvellLoader', {
    value: Object.freeze({ available, create }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
