// Every kind of dialog as it is on the screen, in Chromium and Firefox: only its own section
// laid out, and its screenshot within a small tolerance of the reference image committed in
// reference/ (a layout fault moves thousands of pixels; font smoothing a handful). What changes
// from run to run — the page's port, the temporary home folder, a fresh key's thumbprint and
// dates — is masked in both images. MORVELL_UPDATE_REFERENCE=1 writes the references anew
// (look at them before committing them).
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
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
const { makeCertificate } = require('./lib/certs');
const { decodePng, mask, differingPixels } = require('./lib/png');

requireBrowser(CHROMIUM);

const REFERENCE_DIR = path.join(__dirname, 'reference');
const UPDATE = process.env.MORVELL_UPDATE_REFERENCE === '1';
// Pixels that may differ from the reference (0.3% of a 640x600 window).
const TOLERANCE = 1200;

// No caret blinking in a field, nothing moving when the picture is taken.
const STILL = '*, *::before, *::after { caret-color: transparent !important; animation: none !important; transition: none !important; }';

const CERT = makeCertificate({
  subject: [
    ['2.5.4.6', 'RU'],
    ['2.5.4.10', 'ООО "Ромашка"'],
    ['1.2.643.100.1', '1027700132195'],
    ['1.2.643.3.131.1.1', '007702235133'],
    ['1.2.643.100.3', '11223344595'],
    ['2.5.4.3', 'Иванов Иван Иванович'],
  ],
  notBefore: new Date('2020-01-01T09:05:00Z'),
  notAfter: new Date('2021-01-01T21:30:00Z'),
  usage: ['digitalSignature', 'nonRepudiation'],
});

const requestFor = (container) => `<?xml version="1.0" encoding="UTF-8"?><root><Request><ContainerName>${container}</ContainerName>
    <OpenKey><ALG_ID>1</ALG_ID><Flags>0</Flags></OpenKey><DN><RDN oid="2.5.4.3" name="CommonName">Экран Тест</RDN></DN>
    <SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>1</KeySpec></SignAlgorithm></Request></root>`;

// The boxes of the elements the selectors match, in CSS pixels of the dialog.
function boxesInPage(selectors) {
  return selectors
    .flatMap((selector) => [...document.querySelectorAll(selector)])
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x - 2, y: r.y - 2, width: r.width + 4, height: r.height + 4 };
    });
}

function styleInPage(css) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.append(style);
  return window.devicePixelRatio;
}

// The dialog's picture against reference/<browser>-<name>.png, with `varying` masked.
async function expectScreen(dialog, browser, name, varying, keepDir) {
  const scale = await dialog.page.evaluate(styleInPage, STILL);
  // Two frames, so that the style is painted before the picture.
  await dialog.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = Buffer.from(await dialog.page.screenshot());
  fs.writeFileSync(path.join(keepDir, `${browser}-${name}.png`), shot);
  const rects = await dialog.page.evaluate(boxesInPage, ['#origin', ...varying]);
  const file = path.join(REFERENCE_DIR, `${browser}-${name}.png`);
  if (UPDATE) {
    fs.mkdirSync(REFERENCE_DIR, { recursive: true });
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

const BROWSERS = [
  // A screen taller than headless Chromium's 800x600, so that each window has its own height.
  ['chromium', CHROMIUM, (p) => ChromiumSession.launch(p, { args: ['--screen-info={1280x1024}'] })],
  ['firefox', FIREFOX, (p) => FirefoxSession.launch(p)],
];

for (const [browser, binary, launch] of BROWSERS) {
  test(`every dialog on the screen in ${browser}`, { timeout: 280000, skip: !fs.existsSync(binary) && `no ${binary}` }, async (t) => {
    const profile = new Profile();
    profile.env.TZ = 'Europe/Moscow';
    // What the file dialog lists: the same names and sizes every run.
    fs.mkdirSync(path.join(profile.home, 'Документы'));
    fs.writeFileSync(path.join(profile.home, 'contract.pdf'), Buffer.alloc(12345, 1));
    fs.writeFileSync(path.join(profile.home, 'report.txt'), 'report\n');
    const server = await servePage();
    let session = null;
    const screen = (dialog, name, varying = []) => expectScreen(dialog, browser, name, varying, profile.screens);
    try {
      const thumb = profile.enrol('screens', 'CN=Экран Тест,O=Morvell,C=RU');
      session = await launch(profile);
      const page = await session.open(server.url);
      const ctrl = await PageControl.create(page);

      await t.test('the consent prompt of a site not decided yet', async () => {
        await ctrl.start('consent', 'IsXMLParser');
        const [dialog] = await nextDialog(session, 'consent');
        await dialog.expectLayout('consent', { shown: ['consentText', 'once', 'always', 'refuse'], hidden: ['operationDetails'] });
        await screen(dialog, 'consent');
        await dialog.press('once');
        assert.equal(await ctrl.outcome('consent'), true);
      });

      await t.test('the consent prompt that also confirms a signature', async () => {
        await ctrl.start('consentSign', 'SignUTF8TextMsg', b64('Договор № 1 от 01.01.2027'), thumb, false);
        const [dialog] = await nextDialog(session, 'consent');
        await dialog.expectLayout('consent', { shown: ['consentText', 'operationDetails', 'operationText', 'once', 'refuse'], hidden: ['operationTruncated'] });
        await screen(dialog, 'consent-operation', ['#op-validity']);
        await dialog.press('once');
        assert.ok(unb64(await ctrl.outcome('consentSign')).length > 0);
      });

      profile.morvell(['browser', 'allow', server.origin]);

      await t.test('the operation prompt', async () => {
        await ctrl.start('sign', 'SignUTF8TextMsg', b64('Договор № 2'), thumb, false);
        const [dialog, shown] = await nextDialog(session, 'operation');
        // The names as the certificate view gives them: named fields, the common name first.
        assert.deepEqual(
          [shown.operation.fields.subject.split('\n')[0], shown.operation.fields.issuer],
          ['Name: Экран Тест', 'Name: Morvell Test CA'],
        );
        assert.deepEqual(shown.operation.fields.subject.split('\n').sort(), ['Country: RU', 'Name: Экран Тест', 'Organization: Morvell']);
        await dialog.expectLayout('operation', { shown: ['operationTitle', 'operationFields', 'operationText', 'allow', 'cancel'], hidden: ['operationTruncated'] });
        await screen(dialog, 'operation', ['#op-validity']);
        await dialog.press('allow');
        assert.ok(unb64(await ctrl.outcome('sign')).length > 0);
      });

      await t.test('a message box with the exclamation icon', async () => {
        await ctrl.start('bad', 'CheckSignature', '!!!');
        const [dialog, shown] = await nextDialog(session, 'messageBox');
        assert.equal(shown.icon, 'exclamation');
        await dialog.expectLayout('messageBox', { shown: ['boxCaption', 'boxText', 'boxIcon', 'ok'] });
        await screen(dialog, 'messageBox-exclamation');
        await dialog.press('ok');
        await ctrl.outcome('bad');
      });

      await t.test('the certificate view', async () => {
        await ctrl.start('view', 'ShowCertificate', CERT);
        const [dialog] = await nextDialog(session, 'certificateView');
        await dialog.expectLayout('certificateView', { shown: ['certFields', 'certFromPage', 'close'] });
        await screen(dialog, 'certificateView', ['#cert-thumbprint']);
        await dialog.press('close');
        assert.equal(await ctrl.outcome('view'), null);
      });

      await t.test('the certificate picker', async () => {
        await page.evaluate(() => {
          window.__picked = null;
          Morvell.pickCertificate().then((r) => (window.__picked = r), (e) => (window.__picked = e.name));
        });
        const [dialog] = await nextDialog(session, 'picker');
        await dialog.expectLayout('picker', { shown: ['pickerList', 'pickerChoose', 'pickerCancel'], hidden: ['pickerEmpty', 'pickerError'] });
        await dialog.page.click('#pickerList li:nth-child(1)');
        // The dates of a key made for this run.
        await screen(dialog, 'picker', ['#pickerList li .meta:nth-child(3)']);
        await dialog.press('pickerChoose');
        const picked = await waitFor('the pick', () => page.evaluate(() => window.__picked));
        assert.equal(picked.thumbprint, thumb);
      });

      await t.test('the file dialog, saving', async () => {
        await ctrl.start('save', 'SaveTextToFile', 'text', 'report.txt');
        const [dialog, shown] = await nextDialog(session, 'fileDialog');
        // Firefox makes a Downloads folder of its own in the home folder.
        assert.deepEqual(shown.entries.map((e) => e.name).filter((n) => n !== 'Downloads'), ['Документы', 'contract.pdf', 'report.txt']);
        await dialog.expectLayout('fileDialog', { shown: ['fileList', 'fileNameRow', 'fileChoose', 'fileCancel'], hidden: ['fileReplace', 'fileError', 'fileTruncated'] });
        await screen(dialog, 'fileDialog-save', ['#filePath']);
        // Replace? is asked in the dialog itself.
        await dialog.press('fileChoose', { stays: true });
        await dialog.readUntil('the dialog to ask Replace?', (s) => s.replaceAsked);
        await dialog.expectLayout('fileDialog', { shown: ['fileReplace', 'fileReplaceYes', 'fileReplaceNo'], hidden: ['fileButtons'] });
        await screen(dialog, 'fileDialog-replace', ['#filePath']);
        await dialog.press('fileReplaceYes');
        await ctrl.outcome('save');
        assert.equal(fs.readFileSync(path.join(profile.home, 'report.txt'), 'utf8').length > 0, true);
      });

      await t.test("a new key's PIN prompt, then the box that says the certificate is installed", async () => {
        await ctrl.start('request', 'GenerateRequest', requestFor('screens-new'));
        const [pin] = await nextDialog(session, 'pin');
        await pin.expectLayout('pin', { shown: ['pin1', 'pin2Row', 'pinOk', 'pinNone', 'pinCancel'], hidden: ['pinTries', 'pinError'] });
        await screen(pin, 'pin-new');
        await pin.press('pinNone');
        const issued = profile.issue(await ctrl.outcome('request', 60000));
        await ctrl.start('install', 'InstallCertToStore', issued);
        const [box, shown] = await nextDialog(session, 'messageBox');
        assert.equal(shown.icon, 'information');
        await screen(box, 'messageBox-information');
        await box.press('ok');
        assert.equal(await ctrl.outcome('install'), true);
        assert.ok(crypto.createHash('sha1').update(unb64(issued)).digest('hex').length === 40);
      });
    } finally {
      if (session) await session.close();
      await server.close();
      profile.cleanup();
    }
  });
}
