// Headless Firefox ESR: the same extension, installed as a temporary add-on, reaching the host
// through the manifest `morvell browser install` writes for Firefox. The enrolment road, and
// the page boundary's key cases: paths refused, the file chosen in the extension's dialog, a
// sandboxed document refused.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  FIREFOX,
  requireBrowser,
  Profile,
  servePage,
  FirefoxSession,
  PageControl,
  nextDialog,
  enterPin,
  parseSignRes,
} = require('./lib/harness');
const { walkRoad } = require('./lib/road');

requireBrowser(FIREFOX);

async function rejectsWith(promise, name) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, name, e.message);
    return true;
  });
}

test('the road and the page boundary in Firefox', { timeout: 280000 }, async (t) => {
  const profile = new Profile({ inHome: 'Morvell' });
  const server = await servePage({
    '/': '<!doctype html><title>Morvell test page</title>',
    '/sandboxed': {
      html: '<!doctype html><title>sandboxed</title>',
      headers: { 'content-security-policy': 'sandbox allow-scripts' },
    },
  });
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await FirefoxSession.launch(profile);
    let road;

    await t.test('a page on an allowed origin walks the enrolment road', async () => {
      road = await walkRoad(session, profile, server);
    });

    await t.test('paths in a file position are refused, nothing written', async () => {
      const { ctrl, thumb } = road;
      const written = path.join(profile.home, '.bashrc');
      for (const [method, args] of [
        ['SignFile', [path.join(profile.morvellHome, 'keys.db'), thumb]],
        ['SignFile', ['/proc/self/fd/16', thumb]],
        ['SaveTextToFile', ['export PS1=owned', '~/.bashrc']],
        ['SaveTextToFile', ['export PS1=owned', '../../.bashrc']],
      ]) {
        await rejectsWith(ctrl.call(method, ...args), 'PathNotAllowed');
      }
      assert.equal(fs.existsSync(written), false);
      assert.equal(session.dialogs.pending, 0);
    });

    await t.test('SignFile opens the file dialog on the home folder, without the profile', async () => {
      const { ctrl, thumb, pin } = road;
      const bytes = Buffer.from('Акт сверки\n', 'utf8');
      fs.writeFileSync(path.join(profile.home, 'act.txt'), bytes);
      await ctrl.start('pick', 'SignFile', 'act.txt', thumb);
      const [picker, shown] = await nextDialog(session, 'fileDialog');
      assert.equal(shown.origin, server.origin);
      assert.equal(shown.directory, fs.realpathSync(profile.home));
      // What the home folder holds (Firefox makes Downloads there), but the profile and the
      // hidden names.
      const offered = fs
        .readdirSync(profile.home, { withFileTypes: true })
        .filter((e) => !e.name.startsWith('.') && e.name !== 'Morvell')
        .map((e) => ({ name: e.name, kind: e.isDirectory() ? 'directory' : 'file' }))
        .sort((a, b) => (a.kind === b.kind ? (a.name < b.name ? -1 : 1) : a.kind === 'directory' ? -1 : 1));
      assert.ok(offered.some((e) => e.name === 'act.txt'));
      assert.ok(fs.existsSync(profile.morvellHome));
      assert.deepEqual(shown.entries, offered);
      await picker.expectLayout('fileDialog', { shown: ['fileList', 'fileChoose', 'fileCancel'], hidden: ['fileNameRow', 'fileReplace'] }, profile.screens);
      await picker.enterEntry('act.txt');
      await picker.waitClosed();
      const [prompt, confirm] = await nextDialog(session, 'operation');
      assert.equal(confirm.operation.fields.name, 'act.txt');
      await prompt.expectLayout('operation', { shown: ['operationFields', 'allow', 'cancel'], hidden: ['operationText'] }, profile.screens);
      await prompt.press('allow');
      await enterPin((await nextDialog(session, 'pin'))[0], pin);
      const report = parseSignRes(await ctrl.call('CheckSignature', await ctrl.outcome('pick', 60000)));
      assert.equal(report.valid, 'true');
      assert.deepEqual(report.content, bytes);
    });

    await t.test('a sandboxed document on the allowed host is refused', async () => {
      const sandboxed = await session.open(`${server.origin}/sandboxed`);
      assert.equal(await sandboxed.evaluate(() => self.origin), 'null');
      await rejectsWith(PageControl.create(sandboxed), 'OriginNotAllowed');
      assert.equal(session.dialogs.pending, 0);
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
