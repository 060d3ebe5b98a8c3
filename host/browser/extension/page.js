// window.Morvell, in the page's own world: the object a CA's page scripts.
//
//   const ctrl = await Morvell.create();
//   const name = await ctrl.GetGOSTCryptProvName();
//
// create() hands one end of a MessageChannel to the extension's relay (relay.js, isolated
// world) and asks the host to describe the control; every method of the answer becomes a
// function of the same name and parameter order that returns a Promise of the result. A
// refused call rejects with an Error whose name is the host's (DISP_E_…, OriginNotAllowed,
// UserCancelled with the method's failureValue). A File or Blob argument travels as its name
// and bytes. The requests and answers travel only over that channel, not through window
// messages.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'Morvell')) return;

  const HANDSHAKE = 'morvell:connect';
  // Methods of the control start with an upper-case letter; anything else in a description
  // (such as "__proto__" or "then") never becomes a property of the proxy.
  const METHOD_NAME = /^[A-Z][A-Za-z0-9_]*$/;

  // Taken now, at document_start, so that page scripts replacing them later do not change
  // where requests go.
  const postToWindow = window.postMessage.bind(window);
  const Channel = window.MessageChannel;
  // A sandboxed document's origin is "null" whatever its URL (location.origin) says, and
  // postMessage cannot name it; the message goes to this window alone either way, and the
  // worker refuses such a page by the browser's word.
  const pageOrigin = window.origin === 'null' ? '*' : window.origin;
  const BlobType = window.Blob;
  const FileType = window.File;
  const readBlob = Function.prototype.call.bind(window.Blob.prototype.arrayBuffer);
  const fromCharCode = String.fromCharCode;
  const toBase64 = window.btoa.bind(window);

  function callError(error) {
    const message = error && typeof error.message === 'string' ? error.message : 'Morvell call failed';
    const e = new Error(message);
    e.name = error && typeof error.name === 'string' && error.name !== '' ? error.name : 'HostError';
    if (e.name === 'UserCancelled' && error && 'failureValue' in error) e.failureValue = error.failureValue;
    withCode(e, error);
    return e;
  }

  // --- Codes: why a call failed, beside its unchanged result -------------------------------
  //
  // The host names a code and the texts of the call's message boxes; lastStatus keeps those of
  // the call answered last, and with errors: "throw" a code other than Ok rejects.
  function withCode(e, from) {
    e.code = from && typeof from.code === 'string' ? from.code : 'HostError';
    e.messages = from && Array.isArray(from.messages) ? from.messages.filter((m) => typeof m === 'string') : [];
    return e;
  }

  function statusOf(method, from) {
    const code = from && typeof from.code === 'string' ? from.code : 'Ok';
    const messages = from && Array.isArray(from.messages) ? from.messages.filter((m) => typeof m === 'string') : [];
    return Object.freeze({ method, code, messages: Object.freeze(messages) });
  }

  function failedCall(method, status, result) {
    const e = new Error(status.messages.length > 0 ? status.messages.join('\n') : `${method} failed: ${status.code}`);
    e.name = status.code;
    withCode(e, status);
    e.result = result;
    return e;
  }

  // Standard Base64 of the bytes, in slices small enough for fromCharCode's arguments.
  function base64Of(buffer) {
    const bytes = new Uint8Array(buffer);
    const pieces = [];
    for (let i = 0; i < bytes.length; i += 0x8000) pieces.push(fromCharCode(...bytes.subarray(i, i + 0x8000)));
    return toBase64(pieces.join(''));
  }

  // The values a parameter can carry to the host. A File or Blob becomes its name and bytes
  // (a Blob has no name); objects, fractions and the like have no automation form here and
  // are refused as the dispatch layer refuses an unconvertible one.
  async function toParam(value, index) {
    if (value === undefined || value === null) return null;
    if (typeof value === 'string' || typeof value === 'boolean') return value;
    if (typeof value === 'number' && Number.isSafeInteger(value)) return value;
    if (value instanceof BlobType) {
      const name = value instanceof FileType ? String(value.name) : '';
      return { name, base64: base64Of(await readBlob(value)) };
    }
    throw callError({
      name: 'DISP_E_TYPEMISMATCH',
      message: `parameter ${index + 1}: ${typeof value} cannot be passed to the control`,
    });
  }

  function openChannel() {
    const channel = new Channel();
    const pending = new Map();
    let nextId = 1;
    channel.port1.onmessage = (event) => {
      const answer = event.data;
      if (!answer || typeof answer !== 'object') return;
      if (answer.prompt && typeof answer.prompt === 'object') {
        promptChanged(answer.prompt);
        return;
      }
      const call = pending.get(answer.id);
      if (!call) return;
      pending.delete(answer.id);
      if (answer.error) call.reject(callError(answer.error));
      else call.resolve(call.whole ? { result: answer.result, status: answer.status } : answer.result);
    };
    postToWindow({ [HANDSHAKE]: true }, pageOrigin, [channel.port2]);
    return (kind, method, params) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject, whole: kind === 'call' });
        channel.port1.postMessage({ id, kind, method, params });
      });
  }

  function makeMethod(request, name, paramNames, state) {
    const method = {
      async [name](...args) {
        const params = await Promise.all(args.map(toParam));
        let answer;
        try {
          answer = await request('call', name, params);
        } catch (e) {
          state.last = statusOf(name, e);
          throw e;
        }
        state.last = statusOf(name, answer.status);
        if (state.throws && state.last.code !== 'Ok') throw failedCall(name, state.last, answer.result);
        return answer.result;
      },
    }[name];
    Object.defineProperty(method, 'length', { value: paramNames.length });
    return method;
  }

  async function create(options) {
    const errors = options && typeof options === 'object' ? options.errors : undefined;
    if (errors !== undefined && errors !== 'return' && errors !== 'throw') {
      throw callError({ name: 'BadRequest', code: 'BadRequest', message: 'errors is "return" or "throw"' });
    }
    const state = { last: null, throws: errors === 'throw' };
    const request = openChannel();
    const description = await request('describe');
    if (!description || !Array.isArray(description.methods)) {
      throw callError({ name: 'HostError', message: 'the host did not describe the control' });
    }
    const ctrl = {};
    for (const entry of description.methods) {
      if (!entry || typeof entry.name !== 'string' || !METHOD_NAME.test(entry.name)) continue;
      if (Object.prototype.hasOwnProperty.call(ctrl, entry.name)) continue;
      const paramNames = Array.isArray(entry.params) ? entry.params : [];
      ctrl[entry.name] = makeMethod(request, entry.name, paramNames, state);
    }
    Object.defineProperty(ctrl, 'lastStatus', { get: () => state.last, enumerable: false });
    return Object.freeze(ctrl);
  }

  // The extension's and the host's versions; rejects with VersionMismatch or HostUnavailable.
  async function version() {
    return openChannel()('version');
  }

  // Dialogs of this document's requests that wait on the user, and the "prompt" event that
  // reports each one opening and closing ({detail: {waiting, kind}}): a page can say that
  // Morvell's window waits rather than seem stuck.
  const promptEvents = new EventTarget();
  const CustomEventType = window.CustomEvent;
  let promptsOpen = 0;

  function promptChanged(prompt) {
    const waiting = prompt.waiting === true;
    promptsOpen = Math.max(0, promptsOpen + (waiting ? 1 : -1));
    promptEvents.dispatchEvent(new CustomEventType('prompt', { detail: Object.freeze({ waiting, kind: String(prompt.kind) }) }));
  }

  // The user picks one of the certificates in MY in Morvell's window: {certificate (Base64),
  // thumbprint}; rejects with UserCancelled when the window is closed.
  async function pickCertificate() {
    return openChannel()('pickCertificate');
  }

  Object.defineProperty(window, 'Morvell', {
    value: Object.freeze({
      create,
      version,
      pickCertificate,
      get promptWaiting() {
        return promptsOpen > 0;
      },
      addEventListener: promptEvents.addEventListener.bind(promptEvents),
      removeEventListener: promptEvents.removeEventListener.bind(promptEvents),
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
