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
      const call = pending.get(answer.id);
      if (!call) return;
      pending.delete(answer.id);
      if (answer.error) call.reject(callError(answer.error));
      else call.resolve(answer.result);
    };
    postToWindow({ [HANDSHAKE]: true }, pageOrigin, [channel.port2]);
    return (kind, method, params) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        channel.port1.postMessage({ id, kind, method, params });
      });
  }

  function makeMethod(request, name, paramNames) {
    const method = {
      async [name](...args) {
        const params = await Promise.all(args.map(toParam));
        return request('call', name, params);
      },
    }[name];
    Object.defineProperty(method, 'length', { value: paramNames.length });
    return method;
  }

  async function create() {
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
      ctrl[entry.name] = makeMethod(request, entry.name, paramNames);
    }
    return Object.freeze(ctrl);
  }

  Object.defineProperty(window, 'Morvell', {
    value: Object.freeze({ create }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
