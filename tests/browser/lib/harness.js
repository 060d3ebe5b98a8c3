// What every browser test shares: a throw-away profile driven by the real `morvell` command,
// a page server on 127.0.0.1, headless Chromium (Playwright) or Firefox ESR (Puppeteer) with
// the extension loaded and the host installed, and the dialogs the extension opens.
//
// Paths come from ctest (tests/browser/CMakeLists.txt): MORVELL_BIN is the built `morvell`,
// with morvell-host beside it and MORVELL_MODULE_DIR holding the modules.
'use strict';

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

// ctest's SKIP_RETURN_CODE for these tests.
const SKIP = 77;

const EXTENSION_DIR = path.resolve(__dirname, '../../../host/browser/extension');
const EXTENSION_ID = fs.readFileSync(path.join(EXTENSION_DIR, 'EXTENSION_ID'), 'utf8').trim();
const GECKO_ID = 'morvell@morvell.ru';
const CHROMIUM = process.env.MORVELL_CHROMIUM || '/usr/bin/chromium';
const FIREFOX = process.env.MORVELL_FIREFOX || '/usr/bin/firefox-esr';

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// Ends the test as skipped when the browser it drives is not installed: the only reason a
// browser test may not run.
function requireBrowser(file) {
  if (!isExecutable(file)) {
    console.log(`SKIPPED: no browser at ${file} (apt-get install ${path.basename(file)})`);
    process.exit(SKIP);
  }
}

// The pinned driver packages, with the way to get them when they are missing.
function driver(name) {
  try {
    return require(name);
  } catch (e) {
    if (e && e.code === 'MODULE_NOT_FOUND') {
      throw new Error(`${name} is not installed: run npm ci --prefix tests/browser`);
    }
    throw e;
  }
}

function morvellBinary() {
  const bin = process.env.MORVELL_BIN;
  if (!bin || !isExecutable(bin)) {
    throw new Error(`MORVELL_BIN (${bin || 'unset'}) is not the built morvell: run these tests through ctest`);
  }
  return bin;
}

function b64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// The bytes of Base64 text in any layout (the control writes lines of 76 with CR LF).
function unb64(text) {
  return Buffer.from(text.replace(/[^A-Za-z0-9+/=]/g, ''), 'base64');
}

// The thumbprint text the control matches: SHA-1 of the certificate's DER, 40 lowercase hex.
function thumbprintOf(certBase64) {
  return crypto.createHash('sha1').update(unb64(certBase64)).digest('hex');
}

// One user: HOME and MORVELL_HOME in a fresh temporary folder, made ready by `morvell setup`.
// With `inHome`, the profile is a visible folder of that name in the home folder, where a file
// dialog would show it if nothing held it back.
class Profile {
  constructor({ inHome } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'morvell-browser-'));
    this.home = path.join(this.root, 'home');
    this.morvellHome = inHome ? path.join(this.home, inHome) : path.join(this.root, 'profile');
    this.screens = path.join(this.root, 'screens');
    fs.mkdirSync(this.home, { mode: 0o700 });
    fs.mkdirSync(this.morvellHome, { mode: 0o700 });
    fs.mkdirSync(this.screens);
    this.env = {
      ...process.env,
      HOME: this.home,
      MORVELL_HOME: this.morvellHome,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
    };
    this.bin = morvellBinary();
    this.morvell(['setup']);
  }

  // Runs `morvell ARGS…`; its stdout, or an Error with its stderr when it does not exit 0.
  morvell(args, input) {
    const run = spawnSync(this.bin, args, { env: this.env, input, encoding: 'utf8', maxBuffer: 64 << 20 });
    if (run.error) throw run.error;
    if (run.status !== 0) {
      throw new Error(`morvell ${args.join(' ')} exited ${run.status}: ${run.stderr}`);
    }
    return run.stdout;
  }

  // The profile's test CA, created on first use.
  issue(requestBase64) {
    if (!this.caReady) {
      this.morvell(['ca', 'init']);
      this.caReady = true;
    }
    return this.morvell(['ca', 'issue', '-'], requestBase64);
  }

  // A key pair and a certificate from the test CA in MY, without the browser: its thumbprint.
  enrol(container, subject) {
    if (!this.caReady) {
      this.morvell(['ca', 'init']);
      this.caReady = true;
    }
    return this.morvell(['ca', 'enrol', '--container', container, '--subject', subject]).trim();
  }

  // The ids of the morvell-host processes serving this profile right now.
  hostPids() {
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const exe = fs.readlinkSync(`/proc/${entry}/exe`);
        if (path.basename(exe) !== 'morvell-host') continue;
        const environ = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
        if (environ.includes(`MORVELL_HOME=${this.morvellHome}`)) pids.push(Number(entry));
      } catch {
        // gone meanwhile, or not ours to read
      }
    }
    return pids.sort((a, b) => a - b);
  }

  cleanup() {
    if (process.env.MORVELL_KEEP_TEMP) {
      console.log(`kept ${this.root}`);
      return;
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

const PAGE = '<!doctype html><meta charset="utf-8"><title>Morvell test page</title><p>Morvell test page</p>';

// A page on its own http://127.0.0.1:PORT origin: `pages` is the HTML of "/" or a map from
// paths to HTML or to {html, headers} (headers added to the answer).
async function servePage(pages = PAGE) {
  const byPath = typeof pages === 'string' ? { '/': pages } : pages;
  const server = http.createServer((req, res) => {
    const entry = byPath[new URL(req.url, 'http://127.0.0.1').pathname];
    const { html, headers } = typeof entry === 'object' ? entry : { html: entry, headers: {} };
    res.writeHead(html === undefined ? 404 : 200, {
      'content-type': 'text/html; charset=utf-8',
      'cache-control': 'no-store',
      ...headers,
    });
    res.end(html === undefined ? '' : html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Polls `probe` until it returns something other than undefined/false. Only a wait for the
// browser to catch up; the ceiling is there so that a fault fails instead of hanging.
async function waitFor(what, probe, ceilingMs = 20000) {
  const end = Date.now() + ceilingMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// What an open dialog shows, read inside the dialog page: the kind of its visible section
// (a section counts as shown only when the browser lays it out), the origin it names, and
// what that kind shows.
function readDialogInPage() {
  const visible = (el) => {
    if (!el) return false;
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      if (getComputedStyle(e).display === 'none') return false;
    }
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const main = [...document.querySelectorAll('main')].find(visible);
  if (!main) return null;
  const $ = (id) => document.getElementById(id);
  const shown = { kind: main.id, title: document.title, origin: visible($('origin')) ? $('origin').textContent : null };
  const operation = () => {
    const block = $('operationDetails');
    if (!visible(block)) return null;
    const fields = {};
    for (const dd of block.querySelectorAll('dd')) fields[dd.id.replace(/^op-/, '')] = dd.textContent;
    return {
      fields,
      text: visible($('operationText')) ? $('operationText').textContent : null,
      truncatedNote: visible($('operationTruncated')),
    };
  };
  if (main.id === 'messageBox') {
    const icon = $('boxIcon');
    shown.caption = $('boxCaption').textContent;
    shown.icon = visible(icon) ? icon.dataset.icon : 'none';
    shown.text = $('boxText').textContent;
  } else if (main.id === 'certificateView') {
    shown.fromPage = visible($('certFromPage'));
    shown.fields = {};
    for (const dd of main.querySelectorAll('dd')) shown.fields[dd.id.replace(/^cert-/, '')] = dd.textContent;
    shown.base64 = $('certBase64').textContent;
  } else if (main.id === 'consent') {
    shown.operation = operation();
  } else if (main.id === 'operation') {
    shown.heading = $('operationTitle').textContent;
    shown.allow = $('allow').textContent;
    shown.operation = operation();
  } else if (main.id === 'fileDialog') {
    shown.mode = visible($('fileNameRow')) ? 'save' : 'open';
    shown.directory = $('filePath').textContent;
    shown.entries = [...$('fileList').children].map((li) => ({ name: li.querySelector('.name').textContent, kind: li.dataset.kind }));
    shown.error = visible($('fileError')) ? $('fileError').textContent : null;
    shown.name = shown.mode === 'save' ? $('fileName').value : null;
    shown.replaceAsked = visible($('fileReplace'));
    shown.waiting = $('fileChoose').disabled;
  } else if (main.id === 'pin') {
    shown.container = $('pinContainer').textContent;
    shown.purpose = visible($('pin2Row')) ? 'new' : 'unlock';
    shown.noPin = visible($('pinNone'));
    shown.triesLeft = visible($('pinTries')) ? Number($('pinTriesLeft').textContent) : null;
    shown.error = visible($('pinError')) ? $('pinError').textContent : null;
    shown.types = [...main.querySelectorAll('input')].filter(visible).map((input) => input.type);
  }
  shown.focus = document.activeElement ? document.activeElement.id : null;
  return shown;
}

// How the dialog page lays out the elements named: for each id its computed display and the
// size of its box, and the ids of the sections (main) the browser lays out.
function layoutInPage(ids) {
  const boxes = {};
  for (const id of ids) {
    const el = document.getElementById(id);
    if (!el) {
      boxes[id] = null;
      continue;
    }
    let display = getComputedStyle(el).display;
    for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
      if (getComputedStyle(e).display === 'none') display = 'none (in a hidden parent)';
    }
    const box = el.getBoundingClientRect();
    boxes[id] = { display, width: box.width, height: box.height, bottom: box.bottom, right: box.right };
  }
  const sections = [...document.querySelectorAll('main')]
    .filter((m) => getComputedStyle(m).display !== 'none')
    .map((m) => m.id);
  return { boxes, sections, viewport: { width: innerWidth, height: innerHeight } };
}

// An extension dialog in its popup window. `page` is a Playwright or Puppeteer page.
class Dialog {
  constructor(page) {
    this.page = page;
    this.closed = false;
    page.once('close', () => {
      this.closed = true;
    });
  }

  async read() {
    return waitFor('the dialog to show', () => this.page.evaluate(readDialogInPage));
  }

  // Reads the dialog until `ready` holds for what it shows.
  async readUntil(what, ready) {
    return waitFor(what, async () => {
      const shown = await this.page.evaluate(readDialogInPage);
      return shown && ready(shown) ? shown : null;
    });
  }

  // Checks what is on the screen: the section of `kind` and the origin bar laid out with a
  // box, every id of `shown` displayed with a box inside the window, every id of `hidden` not
  // displayed, and no other section displayed. Then a screenshot into `dir`.
  async expectLayout(kind, { shown = [], hidden = [] }, dir) {
    await this.read();
    const layout = await this.page.evaluate(layoutInPage, ['originBar', kind, ...shown, ...hidden]);
    const problems = [];
    if (layout.sections.join() !== kind) problems.push(`sections displayed: ${layout.sections.join(', ')}`);
    for (const id of ['originBar', kind, ...shown]) {
      const box = layout.boxes[id];
      if (!box) problems.push(`${id}: no such element`);
      else if (box.display.startsWith('none') || !(box.width > 0 && box.height > 0)) {
        problems.push(`${id}: not shown (display ${box.display}, ${box.width}x${box.height})`);
      } else if (box.bottom > layout.viewport.height + 0.5 || box.right > layout.viewport.width + 0.5) {
        problems.push(`${id}: outside the window (${box.right}x${box.bottom} in ${layout.viewport.width}x${layout.viewport.height})`);
      }
    }
    for (const id of hidden) {
      const box = layout.boxes[id];
      if (box && !box.display.startsWith('none')) problems.push(`${id}: displayed (${box.display}) but must be hidden`);
    }
    if (dir) await this.screenshot(dir, kind);
    if (problems.length) throw new Error(`the ${kind} dialog's layout: ${problems.join('; ')}`);
    return layout;
  }

  async screenshot(dir, name) {
    Dialog.shots = (Dialog.shots || 0) + 1;
    const file = path.join(dir, `${String(Dialog.shots).padStart(2, '0')}-${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  // Presses one of the dialog's buttons by id. A press that ends the dialog closes its
  // window, which may happen before the click returns: that is the press working. With
  // `stays`, the dialog is expected to stay open (a file dialog turned down, a PIN mismatch).
  async press(button, { stays = false } = {}) {
    try {
      await this.page.click(`#${button}`);
    } catch (e) {
      if (!/closed|detached|Target|destroyed/i.test(String(e && e.message))) throw e;
    }
    if (!stays) await this.waitClosed();
  }

  // Types into a field as the user would, replacing what it held.
  async type(field, value) {
    await this.page.evaluate((id) => {
      const el = document.getElementById(id);
      el.value = '';
      el.focus();
    }, field);
    await this.page.keyboard.type(value);
  }

  async key(name) {
    try {
      await this.page.keyboard.press(name);
    } catch (e) {
      if (!/closed|detached|Target|destroyed/i.test(String(e && e.message))) throw e;
    }
  }

  // The file dialog's entry of that name, opened with a double-click: a directory is listed,
  // a file chosen.
  async doubleClickEntry(name) {
    const index = await this.page.evaluate(
      (wanted) => [...document.querySelectorAll('#fileList .name')].findIndex((el) => el.textContent === wanted),
      name,
    );
    if (index < 0) throw new Error(`the file dialog lists no ${name}`);
    const selector = `#fileList li:nth-child(${index + 1})`;
    try {
      if (typeof this.page.dblclick === 'function') await this.page.dblclick(selector);
      else await this.page.click(selector, { count: 2 });
    } catch (e) {
      if (!/closed|detached|Target|destroyed/i.test(String(e && e.message))) throw e;
    }
  }

  // Selects the entry with a click and presses Enter on the list.
  async enterEntry(name) {
    const index = await this.page.evaluate(
      (wanted) => [...document.querySelectorAll('#fileList .name')].findIndex((el) => el.textContent === wanted),
      name,
    );
    if (index < 0) throw new Error(`the file dialog lists no ${name}`);
    await this.page.click(`#fileList li:nth-child(${index + 1})`);
    await this.key('Enter');
  }

  // Waits until the file dialog lists `directory` and takes input again.
  async listing(directory) {
    return this.readUntil(`the file dialog to list ${directory}`, (s) => s.directory === directory && !s.waiting);
  }

  // Resolves when the dialog's window is gone; fails rather than hangs when it stays. Puppeteer
  // does not report a Firefox popup closing, but nothing can be run in it any more.
  waitClosed(ceilingMs = 20000) {
    const gone = async () => {
      if (this.closed) return true;
      try {
        await this.page.evaluate(() => true);
        return false;
      } catch {
        return true;
      }
    };
    return waitFor('the dialog to close', gone, ceilingMs);
  }
}

// The next dialog of the session, which must be of `kind`: the dialog and what it shows.
async function nextDialog(session, kind) {
  const dialog = await session.dialogs.next();
  const shown = await dialog.read();
  if (shown.kind !== kind) throw new Error(`a ${shown.kind} dialog opened where a ${kind} was due: ${JSON.stringify(shown)}`);
  return [dialog, shown];
}

// Answers a PIN prompt with `pin` (typed twice when a key is made) and OK.
async function enterPin(dialog, pin) {
  const shown = await dialog.read();
  await dialog.type('pin1', pin);
  if (shown.purpose === 'new') await dialog.type('pin2', pin);
  await dialog.press('pinOk');
}

// The dialogs a session opens, in order.
class DialogQueue {
  constructor() {
    this.opened = [];
    this.waiters = [];
  }

  add(dialog) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(dialog);
    else this.opened.push(dialog);
  }

  // The next dialog; fails rather than hangs when none comes.
  next(ceilingMs = 20000) {
    if (this.opened.length) return Promise.resolve(this.opened.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error('gave up waiting for a dialog'));
      }, ceilingMs);
      const waiter = (dialog) => {
        clearTimeout(timer);
        resolve(dialog);
      };
      this.waiters.push(waiter);
    });
  }

  // Dialogs opened and not yet taken.
  get pending() {
    return this.opened.length;
  }
}

const CHROMIUM_ARGS = [
  `--disable-extensions-except=${EXTENSION_DIR}`,
  `--load-extension=${EXTENSION_DIR}`,
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Headless Chromium on a user-data-dir of the profile, its host manifest written there by
// `morvell browser install --profile`.
// With `lang` ('ru'), the browser's interface language, which the dialogs follow.
class ChromiumSession {
  // `args`: more switches for this session (a larger screen, say).
  static async launch(profile, { lang, args: extra = [] } = {}) {
    const { chromium } = driver('playwright-core');
    const userDataDir = path.join(profile.root, 'chromium');
    fs.mkdirSync(userDataDir);
    profile.morvell(['browser', 'install', '--profile', userDataDir]);
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      env: lang ? { ...profile.env, LANGUAGE: lang } : profile.env,
      args: [...CHROMIUM_ARGS, ...(lang ? [`--lang=${lang}`] : []), ...extra],
      locale: lang,
      // Pages as large as their windows, so that a dialog is seen at the size it opens with.
      viewport: null,
    });
    const session = new ChromiumSession(context);
    const worker = context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker'));
    const id = new URL(worker.url()).host;
    if (id !== EXTENSION_ID) {
      await context.close();
      throw new Error(`Chromium gives the extension the id ${id}, EXTENSION_ID says ${EXTENSION_ID}`);
    }
    return session;
  }

  constructor(context) {
    this.context = context;
    this.dialogs = new DialogQueue();
    const dialogPage = `chrome-extension://${EXTENSION_ID}/dialog.html`;
    context.on('page', (page) => {
      if (page.url().startsWith(dialogPage)) this.dialogs.add(new Dialog(page));
    });
  }

  async open(url) {
    const page = await this.context.newPage();
    await page.goto(url);
    return page;
  }

  // Stops the extension's service worker as the browser does when it is idle, and waits until
  // the browser reports it stopped. Any later event (a call, a window closing) may start it
  // again at once, so what is watched is the report, not whether a worker runs afterwards.
  async stopWorker(page) {
    const cdp = await this.context.newCDPSession(page);
    const script = `chrome-extension://${EXTENSION_ID}/background.js`;
    let stopped = false;
    cdp.on('ServiceWorker.workerVersionUpdated', ({ versions }) => {
      if (versions.some((v) => v.scriptURL === script && v.runningStatus === 'stopped')) stopped = true;
    });
    await cdp.send('ServiceWorker.enable');
    stopped = false; // a report of an earlier stop, replayed by enable, does not count
    await cdp.send('ServiceWorker.stopAllWorkers');
    await waitFor('the worker to stop', () => stopped);
    await cdp.detach();
  }

  async close() {
    await this.context.close();
  }
}

// Headless Firefox ESR through Puppeteer (WebDriver BiDi), the extension installed as a
// temporary add-on and the host manifest in $HOME/.mozilla/native-messaging-hosts.
class FirefoxSession {
  static async launch(profile) {
    const puppeteer = driver('puppeteer-core');
    profile.morvell(['browser', 'install', '--firefox']);
    const manifest = path.join(profile.home, '.mozilla', 'native-messaging-hosts', 'ru.morvell.host.json');
    const written = JSON.parse(fs.readFileSync(manifest, 'utf8'));
    if (!written.allowed_extensions || !written.allowed_extensions.includes(GECKO_ID)) {
      throw new Error(`${manifest} does not admit ${GECKO_ID}`);
    }
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      env: profile.env,
      userDataDir: path.join(profile.root, 'firefox'),
    });
    const session = new FirefoxSession(browser);
    await browser.installExtension(EXTENSION_DIR);
    return session;
  }

  constructor(browser) {
    this.browser = browser;
    this.dialogs = new DialogQueue();
    // BiDi names a popup's page about:blank until it is asked: look inside each new page.
    browser.on('targetcreated', async (target) => {
      if (target.type() !== 'page') return;
      const page = await target.page();
      if (!page) return;
      try {
        const href = await waitFor('a new page to load', () =>
          page.evaluate(() => (location.href === 'about:blank' ? null : location.href)),
        );
        if (href.startsWith('moz-extension://') && new URL(href).pathname === '/dialog.html') {
          this.dialogs.add(new Dialog(page));
        }
      } catch {
        // a page closed before it loaded
      }
    });
  }

  async open(url) {
    const page = await this.browser.newPage();
    await page.goto(url);
    return page;
  }

  async close() {
    await this.browser.close();
  }
}

// The page side, run through the page's evaluate (Playwright and Puppeteer take one argument
// the same way). Every answer is {result} or {error: {name, message, failureValue}}, so that
// rejections come back with their names. An argument {file: {name, base64}} (see fileArg)
// becomes a File made in the page, {blob: {base64}} a Blob: what a page passes for a file the
// user picked. Each function is sent to the page alone, so each carries what it needs.

function pageConnect() {
  window.__morvell = Morvell.create();
  return window.__morvell.then(
    (ctrl) => ({ result: Object.keys(ctrl) }),
    (e) => ({ error: { name: e.name, message: e.message, isError: e instanceof Error } }),
  );
}

function pageCall([method, args]) {
  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const revive = (a) =>
    a && a.file ? new File([bytes(a.file.base64)], a.file.name) : a && a.blob ? new Blob([bytes(a.blob.base64)]) : a;
  return window.__morvell
    .then((ctrl) => ctrl[method](...args.map(revive)))
    .then(
      (result) => ({ result }),
      (e) => ({ error: { name: e.name, message: e.message, isError: e instanceof Error, failureValue: e.failureValue } }),
    );
}

// Starts a call and keeps its outcome in the page, for calls that wait on a dialog.
function pageStart([slot, method, args]) {
  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const revive = (a) =>
    a && a.file ? new File([bytes(a.file.base64)], a.file.name) : a && a.blob ? new Blob([bytes(a.blob.base64)]) : a;
  window.__calls = window.__calls || {};
  const call = { settled: false };
  window.__calls[slot] = call;
  window.__morvell
    .then((ctrl) => ctrl[method](...args.map(revive)))
    .then(
      (result) => Object.assign(call, { settled: true, outcome: { result } }),
      (e) =>
        Object.assign(call, {
          settled: true,
          outcome: { error: { name: e.name, message: e.message, isError: e instanceof Error, failureValue: e.failureValue } },
        }),
    );
  return true;
}

function pageOutcome(slot) {
  const call = window.__calls && window.__calls[slot];
  return call && call.settled ? call.outcome : null;
}

function pageSettled(slot) {
  return !!(window.__calls && window.__calls[slot] && window.__calls[slot].settled);
}

// A file argument for PageControl calls: the page makes a File of that name and those bytes.
function fileArg(name, bytes) {
  return { file: { name, base64: b64(bytes) } };
}

function blobArg(bytes) {
  return { blob: { base64: b64(bytes) } };
}

// The control as the test drives it from a page: ctrl.call('Method', ...args) resolves to
// the result or rejects with the page's Error (its name, message and failureValue).
class PageControl {
  static async create(page) {
    const made = await page.evaluate(pageConnect);
    if (made.error) throw namedError(made.error);
    return new PageControl(page, made.result);
  }

  constructor(page, methods) {
    this.page = page;
    this.methods = methods;
  }

  // A call that waits on a dialog nobody answers fails after a minute instead of hanging.
  async call(method, ...args) {
    let timer;
    const ceiling = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`gave up waiting for ${method} (does a dialog wait?)`)), 60000);
    });
    try {
      const answer = await Promise.race([this.page.evaluate(pageCall, [method, args]), ceiling]);
      if (answer.error) throw namedError(answer.error);
      return answer.result;
    } finally {
      clearTimeout(timer);
    }
  }

  // Starts a call that will wait on a dialog; outcome(slot) and settled(slot) follow it.
  async start(slot, method, ...args) {
    await this.page.evaluate(pageStart, [slot, method, args]);
  }

  async settled(slot) {
    return this.page.evaluate(pageSettled, slot);
  }

  async outcome(slot, ceilingMs) {
    const answer = await waitFor(`call ${slot} to finish`, () => this.page.evaluate(pageOutcome, slot), ceilingMs);
    if (answer.error) throw namedError(answer.error);
    return answer.result;
  }
}

function namedError({ name, message, isError, failureValue }) {
  const e = new Error(message);
  e.name = name;
  e.isError = isError;
  if (failureValue !== undefined) e.failureValue = failureValue;
  return e;
}

// The parts of a SignRes report.
function parseSignRes(report) {
  const valid = /<Valid>(.*?)<\/Valid>/s.exec(report);
  const content = /<Content>(.*?)<\/Content>/s.exec(report);
  const certs = [...report.matchAll(/<SignerCert>(.*?)<\/SignerCert>/gs)].map((m) => m[1]);
  return { valid: valid && valid[1], content: content ? unb64(content[1]) : null, certs };
}

module.exports = {
  SKIP,
  CHROMIUM,
  FIREFOX,
  EXTENSION_ID,
  requireBrowser,
  Profile,
  servePage,
  waitFor,
  ChromiumSession,
  FirefoxSession,
  PageControl,
  nextDialog,
  enterPin,
  fileArg,
  blobArg,
  b64,
  unb64,
  thumbprintOf,
  parseSignRes,
};
