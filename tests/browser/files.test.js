// A page names no file on the user's disk. Paths in the file positions are refused before
// anything is opened; a file name is only what the extension's file dialog suggests, and the
// user, in that dialog, chooses what is read or written. In Chromium.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  CHROMIUM,
  requireBrowser,
  Profile,
  servePage,
  ChromiumSession,
  PageControl,
  nextDialog,
  fileArg,
  blobArg,
  b64,
  thumbprintOf,
  parseSignRes,
} = require('./lib/harness');

requireBrowser(CHROMIUM);

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// What must not change on disk, by path: its bytes now, or null when it does not exist.
function snapshot(paths) {
  const state = {};
  for (const file of paths) state[file] = fs.existsSync(file) ? fs.readFileSync(file) : null;
  return state;
}

async function rejectsWith(promise, name) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, name, e.message);
    return true;
  });
}

test('files chosen by the user, never named by the page, in Chromium', { timeout: 280000 }, async (t) => {
  // The profile in plain sight in the home folder, where only the host's rules keep it out of
  // the dialog.
  const profile = new Profile({ inHome: 'Morvell' });
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    const thumb = profile.enrol('browser-files', 'CN=Файлы Тест,O=Morvell,C=RU');
    const home = fs.realpathSync(profile.home);
    const documents = path.join(home, 'Documents');
    fs.mkdirSync(documents);
    const contract = Buffer.from('Договор поставки № 12\nСторона 1: ООО "Ромашка"\n', 'utf8');
    fs.writeFileSync(path.join(documents, 'contract.txt'), contract);
    fs.writeFileSync(path.join(documents, 'notes.txt'), 'notes\n');
    fs.writeFileSync(path.join(home, 'readme.txt'), 'readme\n');
    fs.writeFileSync(path.join(home, '.secret'), 'hidden\n');

    session = await ChromiumSession.launch(profile);
    const page = await session.open(server.url);
    const ctrl = await PageControl.create(page);

    // A signed message to hand to CheckSignatureToDisk, made through the page.
    await ctrl.start('signed', 'SignUTF8TextMsg', b64('to disk'), thumb, false);
    await (await nextDialog(session, 'operation'))[0].press('allow');
    const signed = await ctrl.outcome('signed');
    assert.notEqual(signed, '');

    await t.test('paths in a file position are refused before anything is opened or written', async () => {
      const hostDir = path.dirname(profile.bin);
      const target = `/tmp/morvell-browser-${process.pid}-x`;
      const watched = [
        path.join(home, '.bashrc'),
        path.resolve(hostDir, '../../.bashrc'),
        path.resolve(hostDir, '.bashrc'),
        target,
        '/tmp/x',
      ];
      const before = snapshot(watched);
      const keysDb = path.join(profile.morvellHome, 'keys.db');
      assert.ok(fs.existsSync(keysDb), 'the key store exists to be asked for');
      const attacks = [
        ['the key store', 'SignFile', [keysDb, thumb]],
        ['a descriptor of the host', 'SignFile', ['/proc/self/fd/16', thumb]],
        ['a relative path', 'SignFile', ['Documents/contract.txt', thumb]],
        ['out of the folder', 'SaveTextToFile', ['export PS1=owned', '../../.bashrc']],
        ['the home folder by ~', 'SaveTextToFile', ['export PS1=owned', '~/.bashrc']],
        ['a hidden name', 'SaveTextToFile', ['export PS1=owned', '.bashrc']],
        ['a backslash path', 'SaveTextToFile', ['x', 'a\\b.txt']],
        ['a parent name', 'SaveTextToFile', ['x', '..']],
        ['an absolute path', 'CheckSignatureToDisk', [signed, '/tmp/x']],
        ['another absolute path', 'CheckSignatureToDisk', [signed, target]],
        ['a name over 255 bytes', 'SaveTextToFile', ['x', 'я'.repeat(128)]],
        ['a file object to save into', 'SaveTextToFile', ['x', fileArg('out.txt', Buffer.from('x'))]],
        ['a file object as the signer', 'SignFile', ['contract.txt', fileArg('t.txt', Buffer.from('x'))]],
        ['a file object for text to sign', 'SignUTF8TextMsg', [fileArg('t.txt', Buffer.from('x')), thumb, false]],
      ];
      for (const [what, method, args] of attacks) {
        await rejectsWith(ctrl.call(method, ...args), 'PathNotAllowed').catch((e) => {
          throw new Error(`${what}: ${e.message}`);
        });
        assert.equal(session.dialogs.pending, 0, `${what}: no dialog opened`);
      }
      assert.deepEqual(snapshot(watched), before, 'nothing was written');
      // The session goes on: the page is not refused for trying.
      assert.equal(await ctrl.call('IsXMLParser'), true);
    });

    await t.test('SignFile with a suggested name: the user picks the file in the dialog', async () => {
      await ctrl.start('pick', 'SignFile', 'contract.txt', thumb);
      const [picker, shown] = await nextDialog(session, 'fileDialog');
      assert.equal(shown.origin, server.origin);
      assert.equal(shown.mode, 'open');
      assert.equal(shown.directory, home);
      // Directories first; the profile, hidden names and nothing else left out.
      assert.deepEqual(shown.entries, [
        { name: 'Documents', kind: 'directory' },
        { name: 'readme.txt', kind: 'file' },
      ]);
      await picker.expectLayout(
        'fileDialog',
        { shown: ['fileTitle', 'filePath', 'fileList', 'fileUp', 'fileChoose', 'fileCancel'], hidden: ['fileNameRow', 'fileReplace', 'fileError', 'fileTruncated'] },
        profile.screens,
      );
      await picker.doubleClickEntry('Documents');
      const inside = await picker.listing(documents);
      assert.deepEqual(inside.entries.map((e) => e.name), ['contract.txt', 'notes.txt']);
      assert.equal(await ctrl.settled('pick'), false, 'the call waits for the choice');
      await picker.doubleClickEntry('contract.txt');
      await picker.waitClosed();

      // The file the user chose is what the prompt shows and what is signed.
      const [prompt, confirm] = await nextDialog(session, 'operation');
      assert.equal(confirm.origin, server.origin);
      assert.deepEqual(
        { name: confirm.operation.fields.name, sha256: confirm.operation.fields.sha256, text: confirm.operation.text },
        { name: 'contract.txt', sha256: sha256(contract), text: null },
      );
      assert.match(confirm.operation.fields.size, new RegExp(`^${contract.length}\\b`));
      await prompt.expectLayout('operation', { shown: ['operationFields', 'allow', 'cancel'], hidden: ['operationText'] }, profile.screens);
      await prompt.press('allow');
      const signature = await ctrl.outcome('pick');
      const report = parseSignRes(await ctrl.call('CheckSignature', signature));
      assert.equal(report.valid, 'true');
      assert.deepEqual(report.content, contract);
      assert.deepEqual(report.certs.map(thumbprintOf), [thumb]);
    });

    await t.test('a file that goes away before it is chosen: the dialog says so and stays', async () => {
      await ctrl.start('gone', 'SignFile', null, thumb);
      const [picker, shown] = await nextDialog(session, 'fileDialog');
      // The dialog opens where the last file was chosen; Up and Enter move about.
      assert.equal(shown.directory, documents);
      await picker.press('fileUp', { stays: true });
      await picker.listing(home);
      await picker.enterEntry('Documents');
      await picker.listing(documents);
      fs.unlinkSync(path.join(documents, 'notes.txt'));
      await picker.enterEntry('notes.txt');
      const refused = await picker.readUntil('the dialog to show the error', (s) => s.error !== null && !s.waiting);
      assert.match(refused.error, /notes\.txt/);
      assert.deepEqual(refused.entries.map((e) => e.name), ['contract.txt'], 'the listing is of the folder as it is now');
      await picker.expectLayout('fileDialog', { shown: ['fileError', 'fileList'] }, profile.screens);
      assert.equal(await ctrl.settled('gone'), false);
      await picker.press('fileCancel');
      await assert.rejects(ctrl.outcome('gone'), (e) => {
        assert.equal(e.name, 'UserCancelled');
        assert.equal(e.failureValue, '');
        return true;
      });
    });

    await t.test('a file the page hands over is signed without a dialog, its name in the prompt', async () => {
      const bytes = crypto.randomBytes(3000);
      for (const [what, arg, name] of [
        ['a File', fileArg('scan.bin', bytes), 'scan.bin'],
        ['a Blob', blobArg(bytes), ''],
      ]) {
        await ctrl.start(what, 'SignFile', arg, thumb);
        const [prompt, confirm] = await nextDialog(session, 'operation');
        assert.equal(confirm.operation.fields.name, name, what);
        assert.equal(confirm.operation.fields.sha256, sha256(bytes), what);
        await prompt.press('allow');
        const report = parseSignRes(await ctrl.call('CheckSignature', await ctrl.outcome(what)));
        assert.equal(report.valid, 'true', what);
        assert.ok(report.content.equals(bytes), `${what}: the signature holds exactly the bytes`);
      }
      assert.equal(session.dialogs.pending, 0, 'no file dialog opened');
    });

    await t.test('SaveTextToFile through the save dialog writes the chosen file, and asks before replacing', async () => {
      const saved = path.join(documents, 'report.txt');
      await ctrl.start('save', 'SaveTextToFile', 'First text', 'report.txt');
      const [saver, shown] = await nextDialog(session, 'fileDialog');
      assert.deepEqual({ mode: shown.mode, name: shown.name, focus: shown.focus }, { mode: 'save', name: 'report.txt', focus: 'fileName' });
      await saver.expectLayout('fileDialog', { shown: ['fileNameRow', 'fileName', 'fileChoose'], hidden: ['fileReplace', 'fileError'] }, profile.screens);
      // A name that is a path, or hidden, is turned down in the dialog itself.
      for (const name of ['sub/report.txt', '.bashrc', '..']) {
        await saver.type('fileName', name);
        await saver.press('fileChoose', { stays: true });
        assert.match((await saver.readUntil('the name error', (s) => s.error !== null)).error, /\//, name);
        await saver.type('fileName', '');
        await saver.press('fileChoose', { stays: true });
      }
      await saver.type('fileName', 'report.txt');
      await saver.key('Enter');
      await saver.waitClosed();
      assert.equal(await ctrl.outcome('save'), true);
      assert.equal(fs.readFileSync(saved, 'latin1'), 'First text');

      await ctrl.start('replace', 'SaveTextToFile', 'Second text', 'report.txt');
      const [again] = await nextDialog(session, 'fileDialog');
      await again.listing(documents);
      await again.press('fileChoose', { stays: true });
      await again.readUntil('the replace question', (s) => s.replaceAsked);
      await again.expectLayout('fileDialog', { shown: ['fileReplace', 'fileReplaceYes', 'fileReplaceNo'], hidden: ['fileButtons'] }, profile.screens);
      await again.press('fileReplaceNo', { stays: true });
      await again.readUntil('the question to go', (s) => !s.replaceAsked);
      assert.equal(fs.readFileSync(saved, 'latin1'), 'First text', '"Do not replace" keeps the file');
      await again.press('fileChoose', { stays: true });
      await again.readUntil('the replace question', (s) => s.replaceAsked);
      await again.press('fileReplaceYes');
      assert.equal(await ctrl.outcome('replace'), true);
      assert.equal(fs.readFileSync(saved, 'latin1'), 'Second text');
    });

    await t.test('a file that appears after the listing is not replaced unasked', async () => {
      const late = path.join(documents, 'late.txt');
      await ctrl.start('late', 'SaveTextToFile', 'page text', 'late.txt');
      const [saver] = await nextDialog(session, 'fileDialog');
      await saver.listing(documents);
      fs.writeFileSync(late, 'the user wrote this');
      await saver.press('fileChoose', { stays: true });
      const refused = await saver.readUntil('the host to turn the name down', (s) => s.error !== null && !s.waiting);
      assert.ok(refused.entries.some((e) => e.name === 'late.txt'), 'the listing now shows the file');
      assert.equal(fs.readFileSync(late, 'utf8'), 'the user wrote this');
      await saver.press('fileChoose', { stays: true });
      await saver.readUntil('the replace question', (s) => s.replaceAsked);
      await saver.press('fileReplaceYes');
      assert.equal(await ctrl.outcome('late'), true);
      assert.equal(fs.readFileSync(late, 'utf8'), 'page text');
    });

    await t.test('a save dialog closed by its window or by Escape cancels, and nothing is written', async () => {
      const ways = [
        ['its window', (dialog) => dialog.page.close()],
        ['Escape', (dialog) => dialog.key('Escape')],
      ];
      for (const [how, close] of ways) {
        await ctrl.start(how, 'SaveTextToFile', 'never', 'never.txt');
        const [saver] = await nextDialog(session, 'fileDialog');
        await saver.listing(documents);
        await close(saver);
        await saver.waitClosed();
        await rejectsWith(ctrl.outcome(how), 'UserCancelled');
      }
      assert.equal(fs.existsSync(path.join(documents, 'never.txt')), false);
      // Two cancels in a row, not three: the page is still served.
      assert.equal(await ctrl.call('IsXMLParser'), true);
    });

    await t.test('a folder too large for one listing is shown in part, and says so', async () => {
      const archive = path.join(home, 'Archive');
      fs.mkdirSync(archive);
      const count = 2000;
      for (let i = 0; i < count; i++) fs.writeFileSync(path.join(archive, `${String(i).padStart(4, '0')}-${'д'.repeat(100)}.txt`), '');
      await ctrl.start('archive', 'SignFile', null, thumb);
      const [picker] = await nextDialog(session, 'fileDialog');
      await picker.listing(documents);
      await picker.press('fileUp', { stays: true });
      await picker.listing(home);
      await picker.doubleClickEntry('Archive');
      const shown = await picker.listing(archive);
      assert.ok(shown.entries.length > 0 && shown.entries.length < count, `${shown.entries.length} of ${count} listed`);
      await picker.expectLayout('fileDialog', { shown: ['fileList', 'fileTruncated'] }, profile.screens);
      // What is listed can be chosen (and a choice, not a cancel, ends the two cancels above).
      await picker.doubleClickEntry(shown.entries[0].name);
      await (await nextDialog(session, 'operation'))[0].press('allow');
      assert.notEqual(await ctrl.outcome('archive'), '');
      fs.rmSync(archive, { recursive: true });
    });

    await t.test('CheckSignatureToDisk writes the signed data where the user says', async () => {
      await ctrl.start('to-disk', 'CheckSignatureToDisk', signed, 'content.bin');
      const [saver, shown] = await nextDialog(session, 'fileDialog');
      assert.equal(shown.name, 'content.bin');
      // The folder of the last choice is gone: the dialog opens on the home folder.
      assert.equal(shown.directory, home);
      await saver.press('fileChoose');
      const report = parseSignRes(await ctrl.outcome('to-disk'));
      assert.equal(report.valid, 'true');
      assert.equal(fs.readFileSync(path.join(home, 'content.bin'), 'utf8'), 'to disk');
    });
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
