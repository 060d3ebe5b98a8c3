// Every text the dialogs and the manifest ask for is in both languages: a missing Russian text
// would show the English fallback in a Russian browser, a missing English one the bare key.
// Read from the extension's own files; no browser needed.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const EXTENSION = path.resolve(__dirname, '../../host/browser/extension');
const read = (name) => fs.readFileSync(path.join(EXTENSION, name), 'utf8');
const messages = (lang) => JSON.parse(read(`_locales/${lang}/messages.json`));

// Plural forms only some languages have.
const PLURAL = /_(zero|one|two|few|many)$/;

function keysUsed() {
  const used = new Set();
  const script = read('dialog.js');
  for (const m of script.matchAll(/\btext\('([A-Za-z0-9_]+)'/g)) used.add(m[1]);
  // Keys made from a table: every value the table holds.
  for (const m of script.matchAll(/'(attr[A-Za-z]+)'/g)) used.add(m[1]);
  const table = (name) => {
    const found = new RegExp(`const ${name} = (?:new Set\\()?\\[([^\\]]*)\\]`).exec(script);
    assert.ok(found, `dialog.js has no table ${name}`);
    return [...found[1].matchAll(/'([A-Za-z]+)'/g)].map((m) => m[1]);
  };
  for (const state of table('CERT_STATES')) used.add(`state_${state}`);
  for (const bit of table('KEY_USAGE_BITS')) used.add(`usage_${bit}`);
  for (const m of read('dialog.html').matchAll(/data-i18n="([A-Za-z0-9_]+)"/g)) used.add(m[1]);
  for (const m of read('manifest.json').matchAll(/__MSG_([A-Za-z0-9_]+)__/g)) used.add(m[1]);
  return used;
}

test('the dialogs have every text in English and Russian', () => {
  const en = messages('en');
  const ru = messages('ru');
  const used = keysUsed();
  assert.ok(used.size > 50, `only ${used.size} keys found: the patterns no longer match dialog.js`);
  const missing = (table) => [...used].filter((key) => !(key in table) && !(PLURAL.test(key) && `${key.replace(PLURAL, '')}_other` in table));
  assert.deepEqual({ en: missing(en), ru: missing(ru) }, { en: [], ru: [] });
  const unused = (table) => Object.keys(table).filter((key) => !used.has(key) && !PLURAL.test(key) && !/_other$/.test(key));
  assert.deepEqual({ en: unused(en), ru: unused(ru) }, { en: [], ru: [] }, 'texts no dialog shows');
  for (const [key, { message }] of Object.entries(ru)) {
    if (!(key in en)) assert.match(key, PLURAL, `${key} is in Russian only`);
    assert.ok(typeof message === 'string' && message.trim() !== '', `ru ${key} is empty`);
  }
  for (const key of Object.keys(en)) assert.ok(key in ru, `${key} has no Russian text`);
});
