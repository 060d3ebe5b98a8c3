// The CAdES methods through the real extension, in Chromium (Russian) and Firefox (English): a
// page signs a document by its digest and a batch of them; the operation prompt shows the digest
// and its algorithm, how many documents the batch holds and the time-stamping service, on the
// screen (against reference/<browser>-operation-batch.png and -operation-hash-tsa.png); a cancel
// signs nothing; what is signed verifies, also with OpenSSL; and the demo page's road that signs
// a file by its Streebog digest and offers the .sig. EnhanceSignature's time stamp is confirmed
// like a signing (reference/<browser>-operation-timestamp.png, and for a site not decided yet
// -consent-timestamp.png): a cancel or a refusal sends nothing to the address the page named.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const readline = require('node:readline');
const { test } = require('node:test');
const {
  CHROMIUM,
  FIREFOX,
  requireBrowser,
  Profile,
  servePage,
  ChromiumSession,
  FirefoxSession,
  PageControl,
  nextDialog,
  waitFor,
  b64,
  unb64,
} = require('./lib/harness');
const { decodePng, mask, differingPixels } = require('./lib/png');
const Streebog = require('../../host/browser/sdk/streebog.js');

requireBrowser(CHROMIUM);

const STREEBOG_256 = '1.2.643.7.1.1.2.2';
const REFERENCE_DIR = path.join(__dirname, 'reference');
const UPDATE = process.env.MORVELL_UPDATE_REFERENCE === '1';
const TOLERANCE = 1200;
const STILL = '*, *::before, *::after { caret-color: transparent !important; animation: none !important; transition: none !important; }';
const LOADER = fs.readFileSync(path.join(__dirname, '../../host/browser/sdk/morvell.js'), 'utf8');

// What each browser's dialogs say (Chromium runs in Russian, Firefox in English).
const SAYS = {
  chromium: {
    digestContent: 'Хэш документа (сам документ остаётся на сайте)',
    algorithm: 'ГОСТ Р 34.11-2012, 256 бит',
    batchDigests: 'Хэши документов (сами документы остаются на сайте)',
    three: '3 документа',
    detached: 'отделённая (документа в ней нет)',
    sign: 'Подписать',
    stampTitle: 'Сайт просит поставить штампы времени на подписи',
    stampAllow: 'Запросить штампы',
    stampKind: 'Запросить штампы (EnhanceSignature)',
    keyNotUsed: 'не используется',
    signedMessage: 'Подписанное сообщение',
    oneSignature: '1 подпись',
    twoSignatures: '2 подписи',
    noSignature: '0 подписей',
  },
  firefox: {
    digestContent: 'The digest of a document (the document stays with the site)',
    algorithm: 'GOST R 34.11-2012, 256 bits',
    batchDigests: 'Digests of documents (the documents stay with the site)',
    three: '3 documents',
    detached: 'detached (the document is not inside it)',
    sign: 'Sign',
    stampTitle: 'The site asks to time-stamp signatures',
    stampAllow: 'Request time stamps',
    stampKind: 'Request time stamps (EnhanceSignature)',
    keyNotUsed: 'not used',
    signedMessage: 'Signed message',
    oneSignature: '1 signature',
    twoSignatures: '2 signatures',
    noSignature: '0 signatures',
  },
};

const grouped = (hex) => hex.replace(/(.{8})(?=.)/g, '$1 ');

async function rejectsWith(promise, name) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, name, e.message);
    return true;
  });
}

// The dialog's picture against reference/<browser>-<name>.png, the origin and the certificate's
// dates of this run masked, and whatever else `masks` selects.
async function expectScreen(dialog, browser, name, keepDir, masks = []) {
  const scale = await dialog.page.evaluate((css) => {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.append(style);
    return window.devicePixelRatio;
  }, STILL);
  await dialog.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = Buffer.from(await dialog.page.screenshot());
  fs.writeFileSync(path.join(keepDir, `${browser}-${name}.png`), shot);
  const rects = await dialog.page.evaluate((selectors) => selectors
    .flatMap((s) => [...document.querySelectorAll(s)])
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x - 2, y: r.y - 2, width: r.width + 4, height: r.height + 4 };
    }), ['#origin', '#op-validity', ...masks]);
  const file = path.join(REFERENCE_DIR, `${browser}-${name}.png`);
  if (UPDATE) {
    fs.writeFileSync(file, shot);
    return;
  }
  assert.ok(fs.existsSync(file), `no reference ${file}: run with MORVELL_UPDATE_REFERENCE=1 and look at it`);
  const actual = mask(decodePng(shot), rects, scale);
  const expected = mask(decodePng(fs.readFileSync(file)), rects, scale);
  assert.equal(`${actual.width}x${actual.height}`, `${expected.width}x${expected.height}`, `${name}: the window's size`);
  const differing = differingPixels(actual, expected);
  assert.ok(differing <= TOLERANCE, `${name}: ${differing} pixels differ from ${file} (MORVELL_KEEP_TEMP=1 keeps the picture in ${keepDir})`);
}

// The CadesRes report's verdict and its first signer.
function cadesRes(report) {
  const tag = (text, name) => {
    const m = new RegExp(`<${name}>(.*?)</${name}>`, 's').exec(text);
    return m ? m[1] : null;
  };
  const signer = tag(report, 'Signer') || '';
  return { valid: tag(report, 'Valid'), error: tag(report, 'Error'), type: tag(signer, 'Type'), timeStamp: tag(signer, 'TimeStamp') };
}

// OpenSSL with the GOST engine, the independent verifier of a detached signature.
function opensslVerifies(dir, signatureDer, content) {
  const conf = path.join(dir, 'gost.cnf');
  fs.writeFileSync(conf, 'openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n');
  fs.writeFileSync(path.join(dir, 'sig.der'), signatureDer);
  fs.writeFileSync(path.join(dir, 'content.bin'), content);
  const run = spawnSync('openssl', ['cms', '-verify', '-binary', '-inform', 'DER', '-in', path.join(dir, 'sig.der'),
    '-content', path.join(dir, 'content.bin'), '-noverify', '-out', '/dev/null'], { env: { ...process.env, OPENSSL_CONF: conf }, encoding: 'utf8' });
  return run.status === 0 ? true : run.stderr;
}

// The loopback time-stamping service of the tests (tests/support/tsa), when python3 runs it.
async function startTsa(dir) {
  const script = path.join(__dirname, '../support/tsa/tsa_server.py');
  const tsa = spawn('python3', [script, path.join(dir, 'tsa')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    tsa.once('error', reject);
    tsa.once('exit', (code) => reject(new Error(`tsa_server.py exited ${code}`)));
    readline.createInterface({ input: tsa.stdout }).on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line.trim());
      if (m) resolve(Number(m[1]));
    });
  });
  tsa.removeAllListeners('exit');
  return { url: `http://127.0.0.1:${port}/ok`, ca: path.join(dir, 'tsa', 'ca.pem'), stop: () => tsa.kill('SIGTERM') };
}

function startDemo(profile) {
  const demo = spawn(profile.bin, ['browser', 'demo', '--port', '0'], { env: profile.env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    demo.once('error', reject);
    demo.once('exit', (code) => reject(new Error(`morvell browser demo exited ${code}`)));
    readline.createInterface({ input: demo.stdout }).once('line', (line) => {
      const url = new URL(line.trim());
      resolve({ url: url.href, origin: url.origin, process: demo });
    });
  });
}

// A loopback listener that stands for a host of the user's own network: it counts connections
// and closes each at once.
async function listen() {
  const server = net.createServer((socket) => {
    server.connections += 1;
    socket.destroy();
  });
  server.connections = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/tsa`, count: () => server.connections, close: () => new Promise((r) => server.close(r)) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// SignBatch through the page kit's loader, with the items as an array.
function pageBatch([items, algorithm, thumbprint]) {
  window.__batch = { settled: false };
  MorvellLoader.create()
    .then((ctrl) => ctrl.SignBatch(items, algorithm, thumbprint, true, ''))
    .then((result) => Object.assign(window.__batch, { settled: true, result }),
      (e) => Object.assign(window.__batch, { settled: true, error: { name: e.name, code: e.code, message: e.message } }));
  return true;
}

const BROWSERS = [
  ['chromium', CHROMIUM, (p) => ChromiumSession.launch(p, { lang: 'ru', args: ['--screen-info={1280x1024}'] })],
  ['firefox', FIREFOX, (p) => FirefoxSession.launch(p)],
];

for (const [browser, binary, launch] of BROWSERS) {
  test(`CAdES signing from a page in ${browser}`, { timeout: 280000, skip: !fs.existsSync(binary) && `no ${binary}` }, async (t) => {
    const says = SAYS[browser];
    const profile = new Profile();
    profile.env.TZ = 'Europe/Moscow';
    const server = await servePage({ '/': `<!doctype html><meta charset="utf-8"><title>CAdES</title><script>${LOADER}</script><p>CAdES</p>` });
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvell-cades-'));
    let session = null;
    let tsa = null;
    let demo = null;
    try {
      const thumb = profile.enrol('cades-browser', 'CN=Подписант CAdES,O=Morvell,C=RU');
      profile.morvell(['browser', 'allow', server.origin]);
      session = await launch(profile);
      const page = await session.open(server.url);
      const ctrl = await PageControl.create(page);
      const document = Buffer.from('Договор поставки № 17 от 02.01.2027\n', 'utf8');
      const digest = Buffer.from(Streebog.digest(256, document));

      await t.test('a digest: the prompt shows it and its algorithm; Cancel signs nothing, Sign signs it', async () => {
        await ctrl.start('cancelled', 'SignHash', b64(digest), STREEBOG_256, thumb, '');
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.origin, server.origin);
        assert.equal(shown.operation.fields.content, says.digestContent);
        assert.equal(shown.operation.fields.algorithm, says.algorithm);
        assert.equal(shown.operation.fields.digest, grouped(digest.toString('hex')));
        assert.equal(shown.operation.fields.service, undefined, 'no service named when there is none');
        assert.match(shown.operation.fields.subject, /Подписант CAdES/);
        assert.equal(shown.focus, 'cancel');
        await prompt.expectLayout('operation', { shown: ['op-digest', 'op-algorithm', 'operationDigestNote', 'allow', 'cancel'], hidden: ['operationServiceNote', 'operationText'] });
        await prompt.press('cancel');
        await rejectsWith(ctrl.outcome('cancelled'), 'UserCancelled');
        // Nothing ran: the control has no failure of the call to tell.
        assert.equal(await ctrl.call('GetLastErrorMessage'), '');

        await ctrl.start('signed', 'SignHash', b64(digest), STREEBOG_256, thumb, '');
        const [again] = await nextDialog(session, 'operation');
        await again.press('allow');
        const signature = await ctrl.outcome('signed');
        // Detached, made from the digest, and it verifies against the whole document.
        const report = cadesRes(await ctrl.call('CheckCadesSignature', signature, b64(document), '', ''));
        assert.deepEqual([report.valid, report.type], ['true', 'CAdES-BES'], report.error);
        assert.equal(opensslVerifies(work, unb64(signature), document), true);
        const changed = cadesRes(await ctrl.call('CheckCadesSignature', signature, b64(Buffer.concat([document, Buffer.from('!')])), '', ''));
        assert.equal(changed.valid, 'false');
      });

      await t.test('a time-stamped digest: the prompt names the service, on the screen', async () => {
        const service = 'https://tsa.morvell.example/tsp?policy=1.2.643.100.113.1';
        await ctrl.start('stamped', 'SignHash', b64(digest), STREEBOG_256, thumb, service);
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.operation.fields.service, service);
        await prompt.expectLayout('operation', { shown: ['op-service', 'operationServiceNote', 'op-digest', 'allow', 'cancel'], hidden: ['operationText'] });
        await expectScreen(prompt, browser, 'operation-hash-tsa', profile.screens);
        await prompt.press('cancel');
        await rejectsWith(ctrl.outcome('stamped'), 'UserCancelled');
      });

      await t.test('the longest service address keeps the buttons and the note in the window', async () => {
        const service = `https://tsa.morvell.example/${'a'.repeat(2048 - 28)}`;
        assert.equal(service.length, 2048);
        await ctrl.start('long', 'SignHash', b64(Buffer.alloc(64, 7)), '1.2.643.7.1.1.2.3', thumb, service);
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.operation.fields.service, service, 'shown whole, not cut');
        await prompt.expectLayout('operation', { shown: ['operationFields', 'operationServiceNote', 'operationDigestNote', 'allow', 'cancel'] });
        await prompt.press('cancel');
        await rejectsWith(ctrl.outcome('long'), 'UserCancelled');
      });

      await t.test('a time stamp of signatures is confirmed: the service, how many, no key; a cancel sends nothing', async () => {
        const local = await listen();
        const other = await servePage({ '/': `<!doctype html><meta charset="utf-8"><title>New</title><p>New</p>` });
        try {
          await ctrl.start('bes', 'SignCades', b64(document), thumb, false, '');
          const [signing] = await nextDialog(session, 'operation');
          await signing.press('allow');
          const bes = await ctrl.outcome('bes');
          await ctrl.start('cosigned', 'CoSignCades', bes, '', thumb, '');
          const [cosigning] = await nextDialog(session, 'operation');
          await cosigning.press('allow');
          const two = await ctrl.outcome('cosigned');

          await ctrl.start('enhance', 'EnhanceSignature', two, local.url);
          const [prompt, shown] = await nextDialog(session, 'operation');
          assert.equal(shown.origin, server.origin);
          assert.equal(shown.heading, says.stampTitle);
          assert.equal(shown.allow, says.stampAllow);
          assert.deepEqual(
            [shown.operation.fields.kind, shown.operation.fields.key, shown.operation.fields.content, shown.operation.fields.signers, shown.operation.fields.unstamped, shown.operation.fields.service],
            [says.stampKind, says.keyNotUsed, says.signedMessage, says.twoSignatures, says.twoSignatures, local.url]);
          assert.equal(shown.operation.fields.subject, undefined, 'no certificate: no key is used');
          assert.equal(shown.focus, 'cancel');
          await prompt.expectLayout('operation', {
            shown: ['op-kind', 'op-key', 'op-signers', 'op-unstamped', 'op-service', 'operationStampNote', 'operationServiceNote', 'allow', 'cancel'],
            hidden: ['operationDigestNote', 'operationText', 'operationTruncated'],
          });
          const note = await prompt.page.evaluate(() => document.getElementById('operationServiceNote').textContent);
          assert.match(note, browser === 'chromium' ? /только хэш каждой подписи/ : /only the hash of each signature/);
          await expectScreen(prompt, browser, 'operation-timestamp', profile.screens, ['#op-service']);
          await prompt.press('cancel');
          await rejectsWith(ctrl.outcome('enhance'), 'UserCancelled');
          await sleep(300);
          assert.equal(local.count(), 0, 'a cancel sends nothing');

          // What is not a signed message: the prompt says nothing will be sent.
          await ctrl.start('none', 'EnhanceSignature', b64(Buffer.from('not a signature')), local.url);
          const [empty, emptyShown] = await nextDialog(session, 'operation');
          assert.equal(emptyShown.operation.fields.signers, says.noSignature);
          await empty.press('cancel');
          await rejectsWith(ctrl.outcome('none'), 'UserCancelled');

          // A site not decided yet: one dialog admits it and confirms the time stamp; refused, nothing is sent.
          const page2 = await session.open(other.url);
          const ctrl2 = await PageControl.create(page2);
          await ctrl2.start('new', 'EnhanceSignature', bes, local.url);
          const [consent, consentShown] = await nextDialog(session, 'consent');
          assert.equal(consentShown.origin, other.origin);
          assert.deepEqual([consentShown.operation.fields.signers, consentShown.operation.fields.unstamped, consentShown.operation.fields.service],
            [says.oneSignature, says.oneSignature, local.url]);
          assert.equal(consentShown.focus, 'refuse');
          await consent.expectLayout('consent', { shown: ['consentText', 'op-key', 'op-unstamped', 'op-service', 'operationStampNote', 'operationServiceNote', 'once', 'always', 'refuse'] });
          await expectScreen(consent, browser, 'consent-timestamp', profile.screens, ['#op-service']);
          await consent.press('refuse');
          await rejectsWith(ctrl2.outcome('new'), 'OriginNotAllowed');
          await page2.close();

          // Allowed, the request does leave: the listener sees it, and the page only learns it failed.
          await ctrl.start('sent', 'EnhanceSignature', bes, local.url);
          const [allowed] = await nextDialog(session, 'operation');
          await allowed.press('allow');
          assert.equal(await ctrl.outcome('sent', 60000), '');
          assert.ok(local.count() >= 1, 'the request reached the listener');
        } finally {
          await local.close();
          await other.close();
        }
      });

      await t.test('a batch through the loader: one prompt says how many, one consent signs them all', async () => {
        const documents = ['первый', 'второй', 'третий'].map((word) => Buffer.from(`Документ ${word}`, 'utf8'));
        const digests = documents.map((d) => Buffer.from(Streebog.digest(256, d)));
        await page.evaluate(pageBatch, [digests.map(b64), STREEBOG_256, thumb]);
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.operation.fields.count, says.three);
        assert.equal(shown.operation.fields.content, says.batchDigests);
        assert.equal(shown.operation.fields.algorithm, says.algorithm);
        assert.equal(shown.operation.fields.detached, says.detached);
        await prompt.expectLayout('operation', { shown: ['op-count', 'op-algorithm', 'op-detached', 'allow', 'cancel'], hidden: ['operationDigestNote', 'operationServiceNote'] });
        const count = await prompt.page.evaluate(() => getComputedStyle(document.getElementById('op-count')).fontWeight);
        assert.ok(Number(count) >= 700, `the count stands out (font-weight ${count})`);
        await expectScreen(prompt, browser, 'operation-batch', profile.screens);
        await prompt.press('allow');
        const batch = await waitFor('the batch', () => page.evaluate(() => (window.__batch.settled ? window.__batch : null)), 60000);
        assert.equal(batch.error, undefined, JSON.stringify(batch.error));
        const signatures = batch.result.split(',');
        assert.equal(signatures.length, 3);
        for (const [i, signature] of signatures.entries()) {
          const report = cadesRes(await ctrl.call('CheckCadesSignature', signature, '', b64(digests[i]), STREEBOG_256));
          assert.equal(report.valid, 'true', `signature ${i + 1}: ${report.error}`);
          assert.equal(opensslVerifies(work, unb64(signature), documents[i]), true);
        }
        assert.equal(session.dialogs.pending, 0, 'no second prompt');
        // An item that holds "," is refused in the page, before anything reaches Morvell.
        await page.evaluate(pageBatch, [['QQ==,QQ==', 'QQ=='], '', thumb]);
        const refused = await waitFor('the refusal', () => page.evaluate(() => (window.__batch.settled ? window.__batch : null)));
        assert.equal(refused.error && refused.error.code, 'BadRequest');
        assert.equal(session.dialogs.pending, 0);
      });

      await t.test('a bad service address is refused before any prompt', async () => {
        await rejectsWith(ctrl.call('SignHash', b64(digest), STREEBOG_256, thumb, 'file:///etc/passwd'), 'BadRequest');
        assert.equal(session.dialogs.pending, 0);
      });

      await t.test('a signature time-stamped by a real service', { skip: spawnSync('python3', ['--version']).status !== 0 && 'no python3' }, async () => {
        tsa = await startTsa(work);
        profile.morvell(['store', 'import', 'ROOT', tsa.ca]);
        await ctrl.start('tsa', 'SignHash', b64(digest), STREEBOG_256, thumb, tsa.url);
        const [prompt, shown] = await nextDialog(session, 'operation');
        assert.equal(shown.operation.fields.service, tsa.url);
        await prompt.press('allow');
        const signature = await ctrl.outcome('tsa', 60000);
        const report = cadesRes(await ctrl.call('CheckCadesSignature', signature, '', b64(digest), STREEBOG_256));
        assert.deepEqual([report.valid, report.type, report.timeStamp], ['true', 'CAdES-T', 'valid'], report.error);

        // A signature made without one gets its time stamp once the user allows it.
        await ctrl.start('bes', 'SignHash', b64(digest), STREEBOG_256, thumb, '');
        const [signing] = await nextDialog(session, 'operation');
        await signing.press('allow');
        const bes = await ctrl.outcome('bes');
        await ctrl.start('enhanced', 'EnhanceSignature', bes, tsa.url);
        const [stamp, stampShown] = await nextDialog(session, 'operation');
        assert.deepEqual([stampShown.operation.fields.unstamped, stampShown.operation.fields.service], [says.oneSignature, tsa.url]);
        await stamp.press('allow');
        const enhanced = await ctrl.outcome('enhanced', 60000);
        const after = cadesRes(await ctrl.call('CheckCadesSignature', enhanced, '', b64(digest), STREEBOG_256));
        assert.deepEqual([after.valid, after.type, after.timeStamp], ['true', 'CAdES-T', 'valid'], after.error);
      });

      await t.test("the demo page signs a file by its digest and offers the .sig", async () => {
        demo = await startDemo(profile);
        profile.morvell(['browser', 'allow', demo.origin]);
        // Whether this server has a time-stamping service, as the page tells it: HEAD /tsa.
        const demoTsa = (await fetch(`${demo.origin}/tsa`, { method: 'HEAD' })).status !== 404;
        const demoPage = await session.open(demo.url);
        const file = path.join(work, 'акт сверки.txt');
        const bytes = crypto.randomBytes(300000);
        fs.writeFileSync(file, bytes);
        if (demoPage.setInputFiles) await demoPage.setInputFiles('#hash-file', file);
        else await (await demoPage.$('#hash-file')).uploadFile(file);
        await demoPage.click('#hash-go');
        // No certificate enrolled on the page: the user picks one in Morvell's window.
        const [picker] = await nextDialog(session, 'picker');
        await picker.page.click(`#pickerList li[data-thumbprint="${thumb}"]`);
        await picker.press('pickerChoose');
        const [prompt, shown] = await nextDialog(session, 'operation');
        const expected = grouped(Buffer.from(Streebog.digest(256, bytes)).toString('hex'));
        assert.equal(shown.operation.fields.digest, expected);
        // What the user compares: the same digest on the page, on the screen.
        const onPage = await demoPage.evaluate(() => {
          const el = document.getElementById('hash-value');
          return el && el.checkVisibility() ? el.textContent : null;
        });
        assert.equal(onPage, expected);
        await prompt.press('allow');
        await demoPage.waitForSelector('#hash-verdict', { timeout: 60000 });
        // For people to look at (MORVELL_KEEP_TEMP=1): times and digests differ every run.
        await demoPage.screenshot({ path: path.join(profile.screens, `${browser}-demo-hash.png`), fullPage: true });
        const seen = await demoPage.evaluate(() => {
          const text = (id) => {
            const el = document.getElementById(id);
            return el && el.checkVisibility() ? el.innerText.trim() : null;
          };
          const link = document.getElementById('hash-download');
          return {
            valid: text('hash-valid'), type: text('hash-type'), binding: text('hash-binding'), signer: text('hash-signer'),
            noTsa: text('hash-no-tsa'), stamp: text('hash-stamp'), service: text('hash-service'), download: link && link.getAttribute('download'), href: link && link.href,
            states: [...document.querySelectorAll('#hash-steps li')].map((li) => li.dataset.state),
          };
        });
        assert.deepEqual(seen.states, ['done', 'done', 'done', 'done']);
        assert.match(seen.valid, /✔/);
        assert.equal(seen.signer, 'Подписант CAdES');
        assert.equal(seen.download, 'акт сверки.txt.sig');
        // With the server's time-stamping service the signature is CAdES-T; a server without one
        // says so, and the page signs without a time stamp.
        if (demoTsa) {
          assert.deepEqual([seen.type, seen.noTsa], ['CAdES-T', null]);
          assert.match(seen.stamp, /\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d/);
          assert.equal(seen.service, `${demo.origin}/tsa`);
          assert.equal(shown.operation.fields.service, `${demo.origin}/tsa`, 'the prompt named the service');
        } else {
          assert.equal(seen.type, 'CAdES-BES');
          assert.ok(seen.noTsa, 'the page says the signature has no time stamp');
        }
        // The .sig offered is a detached signature of the file, as OpenSSL reads it.
        const sig = await demoPage.evaluate(async (href) => {
          const buffer = new Uint8Array(await (await fetch(href)).arrayBuffer());
          return btoa(String.fromCharCode(...buffer));
        }, seen.href);
        assert.equal(opensslVerifies(work, Buffer.from(sig, 'base64'), bytes), true);
        assert.notEqual(opensslVerifies(work, Buffer.from(sig, 'base64'), Buffer.concat([bytes, Buffer.from([0])])), true);

        // A GOST R 34.10-2001 key: the page does not compute GOST R 34.11-94, so it hands over
        // the whole file (the prompt shows it as data with its SHA-256), signed detached.
        const old = profile.morvell(['ca', 'enrol', '--key', 'gost2001', '--container', 'cades-2001', '--subject', 'CN=Подписант 2001,O=Morvell,C=RU']).trim();
        await demoPage.click('#hash-go');
        const [picker2001] = await nextDialog(session, 'picker');
        await picker2001.page.click(`#pickerList li[data-thumbprint="${old}"]`);
        await picker2001.press('pickerChoose');
        const [whole, wholeShown] = await nextDialog(session, 'operation');
        assert.equal(wholeShown.operation.fields.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
        assert.equal(wholeShown.operation.fields.digest, undefined);
        await whole.press('allow');
        await waitFor('the road with the 2001 key', () => demoPage.evaluate(() => {
          const states = [...document.querySelectorAll('#hash-steps li')].map((li) => li.dataset.state);
          return states.length === 4 && states.every((state) => state !== 'waiting' && state !== 'running');
        }), 60000);
        const seen2001 = await demoPage.evaluate(() => ({
          states: [...document.querySelectorAll('#hash-steps li')].map((li) => li.dataset.state),
          whole: !!document.getElementById('hash-whole') && document.getElementById('hash-whole').checkVisibility(),
          signer: document.getElementById('hash-signer') && document.getElementById('hash-signer').innerText.trim(),
          href: document.getElementById('hash-download') && document.getElementById('hash-download').href,
        }));
        assert.deepEqual(seen2001.states, ['done', 'done', 'done', 'done']);
        assert.equal(seen2001.whole, true, 'the page says the file went to Morvell whole');
        assert.equal(seen2001.signer, 'Подписант 2001');
        const sig2001 = await demoPage.evaluate(async (href) => {
          const buffer = new Uint8Array(await (await fetch(href)).arrayBuffer());
          return btoa(String.fromCharCode(...buffer));
        }, seen2001.href);
        assert.equal(opensslVerifies(work, Buffer.from(sig2001, 'base64'), bytes), true);
      });
    } finally {
      if (session) await session.close();
      if (demo) demo.process.kill();
      if (tsa) tsa.stop();
      await server.close();
      fs.rmSync(work, { recursive: true, force: true });
      profile.cleanup();
    }
  });
}
