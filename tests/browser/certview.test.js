// The certificate view as the user reads it: names with their Russian fields named and the
// common name first, dates in local time as DD.MM.YYYY HH:MM, the state (valid, expired, not
// yet valid, revoked by a CRL in the user's stores), the key usage and whether the key is on
// this computer; in Russian for a Russian browser, in English otherwise. Chromium in both
// languages, Firefox in its own (English: Debian's ESR has no Russian language pack here).
'use strict';

const assert = require('node:assert/strict');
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
} = require('./lib/harness');
const { makeCertificate } = require('./lib/certs');

requireBrowser(CHROMIUM);

// Moscow keeps UTC+3 all year: the local times below do not move with the season.
const TZ = 'Europe/Moscow';

const OLD = makeCertificate({
  subject: [
    ['2.5.4.6', 'RU'],
    ['2.5.4.10', 'ООО "Ромашка"'],
    ['1.2.643.100.1', '1027700132195'],
    ['1.2.643.3.131.1.1', '007702235133'],
    ['1.2.643.100.3', '11223344595'],
    ['1.2.643.100.5', '304500116000157'],
    ['2.5.4.3', 'Иванов Иван Иванович'],
  ],
  notBefore: new Date('2020-01-01T09:05:00Z'),
  notAfter: new Date('2021-01-01T21:30:00Z'),
  usage: ['digitalSignature', 'nonRepudiation'],
});

const FUTURE = makeCertificate({
  subject: [['2.5.4.3', 'Будущий'], ['2.5.4.6', 'RU']],
  notBefore: new Date('2090-05-06T00:00:00Z'),
  notAfter: new Date('2091-05-06T00:00:00Z'),
});

const TEXTS = {
  en: {
    oldSubject: [
      'Name: Иванов Иван Иванович',
      'Country: RU',
      'Organization: ООО "Ромашка"',
      'OGRN: 1027700132195',
      'INN: 007702235133',
      'SNILS: 11223344595',
      'OGRNIP: 304500116000157',
    ].join('\n'),
    expired: 'Expired',
    notYetValid: 'Not yet valid',
    valid: 'Valid',
    revoked: 'Revoked (listed in a CRL on this computer)',
    usage: 'digital signature, non-repudiation',
    noKey: 'Not on this computer',
    key: 'On this computer',
  },
  ru: {
    oldSubject: [
      'Владелец: Иванов Иван Иванович',
      'Страна: RU',
      'Организация: ООО "Ромашка"',
      'ОГРН: 1027700132195',
      'ИНН: 007702235133',
      'СНИЛС: 11223344595',
      'ОГРНИП: 304500116000157',
    ].join('\n'),
    expired: 'Срок действия истёк',
    notYetValid: 'Ещё не действителен',
    valid: 'Действителен',
    revoked: 'Отозван (указан в списке отзыва на этом компьютере)',
    usage: 'цифровая подпись, неотрекаемость',
    noKey: 'Нет на этом компьютере',
    key: 'Есть на этом компьютере',
  },
};

// The labels of the view's rows as laid out, in order.
function rowLabels() {
  return [...document.querySelectorAll('#certFields dt')].map((dt) => dt.textContent);
}

async function viewOf(session, ctrl, method, arg) {
  await ctrl.start(method, method, arg);
  const [view, shown] = await nextDialog(session, 'certificateView');
  return { view, shown };
}

async function closeView(view, ctrl, method) {
  await view.press('close');
  assert.equal(await ctrl.outcome(method), null);
}

const BROWSERS = [
  ['Chromium, English', CHROMIUM, (p) => ChromiumSession.launch(p), 'en'],
  ['Chromium, Russian', CHROMIUM, (p) => ChromiumSession.launch(p, { lang: 'ru' }), 'ru'],
  ['Firefox ESR, English', FIREFOX, (p) => FirefoxSession.launch(p), 'en'],
];

for (const [label, binary, launch, lang] of BROWSERS) {
  test(`the certificate view in ${label}`, { timeout: 240000, skip: !fs.existsSync(binary) && `no ${binary}` }, async (t) => {
    const words = TEXTS[lang];
    const profile = new Profile();
    profile.env.TZ = TZ;
    const server = await servePage();
    let session = null;
    try {
      profile.morvell(['browser', 'allow', server.origin]);
      const thumb = profile.enrol('certview', 'CN=Петров Пётр,O=Morvell,C=RU');
      session = await launch(profile);
      const page = await session.open(server.url);
      const ctrl = await PageControl.create(page);

      await t.test('an expired page certificate: named fields, CN first, local dates, key usage, no key', async () => {
        const { view, shown } = await viewOf(session, ctrl, 'ShowCertificate', OLD);
        assert.equal(shown.fromPage, true);
        assert.deepEqual(
          {
            subject: shown.fields.subject,
            issuer: shown.fields.issuer,
            notBefore: shown.fields.notBefore,
            notAfter: shown.fields.notAfter,
            state: shown.fields.state,
            keyUsage: shown.fields.keyUsage,
            privateKey: shown.fields.privateKey,
          },
          {
            subject: words.oldSubject,
            issuer: words.oldSubject,
            notBefore: '01.01.2020 12:05',
            notAfter: '02.01.2021 00:30',
            state: words.expired,
            keyUsage: words.usage,
            privateKey: words.noKey,
          },
        );
        const labels = await view.page.evaluate(rowLabels);
        assert.equal(labels.length, 9, `rows: ${labels.join(' | ')}`);
        assert.ok(labels.every((l) => l !== '' && !/^[a-z][A-Za-z_]+$/.test(l)), `untranslated labels: ${labels.join(' | ')}`);
        await view.expectLayout('certificateView', { shown: ['certFields', 'cert-state', 'close', 'certFromPage'] }, profile.screens);
        await closeView(view, ctrl, 'ShowCertificate');
      });

      await t.test('a certificate not valid yet, without a key usage extension', async () => {
        const { view, shown } = await viewOf(session, ctrl, 'ShowCertificate', FUTURE);
        assert.equal(shown.fields.state, words.notYetValid);
        assert.equal(shown.fields.notBefore, '06.05.2090 03:00');
        assert.equal('keyUsage' in shown.fields, false, 'no key usage row for a certificate without one');
        assert.equal(shown.fields.subject.split('\n')[0], lang === 'ru' ? 'Владелец: Будущий' : 'Name: Будущий');
        await closeView(view, ctrl, 'ShowCertificate');
      });

      await t.test("the user's own certificate is valid and has its key here, until the CA's CRL lists it", async () => {
        let { view, shown } = await viewOf(session, ctrl, 'ShowMyCertificate', thumb);
        assert.equal(shown.fromPage, false);
        assert.equal(shown.fields.state, words.valid);
        assert.equal(shown.fields.privateKey, words.key);
        assert.match(shown.fields.subject, lang === 'ru' ? /^Владелец: Петров Пётр\n/ : /^Name: Петров Пётр\n/);
        assert.match(shown.fields.notAfter, /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
        await closeView(view, ctrl, 'ShowMyCertificate');

        profile.morvell(['ca', 'revoke', thumb]);
        const crl = path.join(profile.root, 'ca.crl');
        fs.writeFileSync(crl, profile.morvell(['ca', 'crl']));
        profile.morvell(['store', 'import-crl', 'CA', crl]);
        ({ view, shown } = await viewOf(session, ctrl, 'ShowMyCertificate', thumb));
        assert.equal(shown.fields.state, words.revoked);
        assert.equal(shown.fields.privateKey, words.key);
        await closeView(view, ctrl, 'ShowMyCertificate');
      });
    } finally {
      if (session) await session.close();
      await server.close();
      profile.cleanup();
    }
  });
}
