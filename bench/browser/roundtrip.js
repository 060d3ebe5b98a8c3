// The browser round trip: page → extension → morvell-host → control → back to the page, for
// GetGOSTCryptProvName, timed in the page with performance.now(). Prints the median of 100
// calls after a warm-up, in headless Chromium (and Firefox ESR with --firefox). The goal is a
// median of at most 3 ms in Chromium.
//
//   MORVELL_BIN=build-bench/bin/morvell node bench/browser/roundtrip.js [--firefox] [--calls N]
//
// Runs from build-bench/bin/bench_browser (bench/browser.cmake), which sets MORVELL_BIN. The
// packages come from `npm ci --prefix tests/browser`.
'use strict';

const path = require('node:path');
const harness = require(path.resolve(__dirname, '../../tests/browser/lib/harness.js'));
const { CHROMIUM, FIREFOX, Profile, servePage, ChromiumSession, FirefoxSession, PageControl } = harness;

const GOAL_MS = 3;
const WARM_UP = 10;

function options(argv) {
  const o = { firefox: false, calls: 100, filter: null, out: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--firefox') o.firefox = true;
    else if (a === '--calls') o.calls = Number(argv[++i]);
    else if (a.startsWith('--benchmark_filter=')) o.filter = new RegExp(a.slice('--benchmark_filter='.length));
    else if (a.startsWith('--benchmark_out=')) o.out = a.slice('--benchmark_out='.length);
    // other Google Benchmark flags that `./run bench` passes to every benchmark mean nothing here
  }
  if (!Number.isSafeInteger(o.calls) || o.calls < 1) throw new Error('--calls takes a positive count');
  return o;
}

// The medians as Google Benchmark writes its JSON (--benchmark_out), for bench/report.py.
function writeResults(file, runs) {
  const benchmarks = runs.map((r) => ({
    name: r.name, run_name: r.name, run_type: 'iteration', iterations: r.calls,
    real_time: r.median, cpu_time: r.median, time_unit: 'ms',
  }));
  require('node:fs').writeFileSync(file, JSON.stringify({ context: { executable: __filename }, benchmarks }, null, 1));
}

// Runs in the page: the times of `calls` calls, one after another, in milliseconds.
async function timeCalls([warmUp, calls]) {
  const ctrl = await Morvell.create();
  for (let i = 0; i < warmUp; i++) await ctrl.GetGOSTCryptProvName();
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = performance.now();
    await ctrl.GetGOSTCryptProvName();
    times.push(performance.now() - start);
  }
  return times;
}

function quantile(sorted, q) {
  const at = (sorted.length - 1) * q;
  const lo = Math.floor(at);
  const hi = Math.ceil(at);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - lo);
}

async function measure(name, Session, profile, server, calls) {
  const session = await Session.launch(profile);
  try {
    const page = await session.open(server.url);
    await PageControl.create(page); // the origin is served before timing starts
    const times = (await page.evaluate(timeCalls, [WARM_UP, calls])).sort((a, b) => a - b);
    const median = quantile(times, 0.5);
    console.log(
      `BM_BrowserRoundTrip/${name}/GetGOSTCryptProvName  median ${median.toFixed(3)} ms  ` +
        `p10 ${quantile(times, 0.1).toFixed(3)}  p90 ${quantile(times, 0.9).toFixed(3)}  ` +
        `min ${times[0].toFixed(3)}  max ${times[times.length - 1].toFixed(3)}  (${calls} calls)`,
    );
    return { name: `BM_BrowserRoundTrip/${name}/GetGOSTCryptProvName`, median, calls };
  } finally {
    await session.close();
  }
}

async function main() {
  const o = options(process.argv.slice(2));
  if (o.filter && !o.filter.test('BM_BrowserRoundTrip')) return;
  const browsers = [['chromium', CHROMIUM, ChromiumSession]];
  if (o.firefox) browsers.push(['firefox', FIREFOX, FirefoxSession]);
  const profile = new Profile();
  const server = await servePage();
  const runs = [];
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    for (const [name, executable, Session] of browsers) {
      try {
        require('node:fs').accessSync(executable, require('node:fs').constants.X_OK);
      } catch {
        console.log(`BM_BrowserRoundTrip/${name}: SKIPPED, no browser at ${executable}`);
        continue;
      }
      const run = await measure(name, Session, profile, server, o.calls);
      runs.push(run);
      if (name === 'chromium') {
        console.log(`  goal: median at most ${GOAL_MS} ms in Chromium: ${run.median <= GOAL_MS ? 'met' : 'NOT met'}`);
      }
    }
    if (o.out) writeResults(o.out, runs);
  } finally {
    await server.close();
    profile.cleanup();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
