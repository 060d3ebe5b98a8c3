// Peak memory and time of the control's calls at and over its limits. Each case runs once, in
// a forked child whose peak resident size is counted from just before the call (VmHWM reset
// through /proc/self/clear_refs); the counters give the input size, the peak, the peak per
// input byte and whether it stayed within the bound the test asserts; a case whose result is
// not the stated one is reported as an error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "limit_cases.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    morvell::limits::LimitBench bench;
    std::string error;
    if (!bench.Ready(&error)) {
        std::fprintf(stderr, "bench_limits: %s\n", error.c_str());
        return 1;
    }
    std::vector<morvell::limits::LimitCase> cases = bench.Cases(morvell::limits::Scale::kBench);
    for (const morvell::limits::LimitCase& c : cases) {
        benchmark::RegisterBenchmark(
            c.name.c_str(),
            [&bench, &c](benchmark::State& state) {
                morvell::limits::CaseResult r;
                for (auto _ : state) {
                    r = bench.Measure(c);
                    state.SetIterationTime(r.seconds);
                }
                if (!r.finished)
                    state.SkipWithError(
                        ("the call did not return, signal " + std::to_string(r.signal)).c_str());
                else if (!r.verdict.empty())
                    state.SkipWithError(r.verdict.c_str());
                state.counters["input_MiB"] = double(c.input_bytes) / (1 << 20);
                state.counters["peak_MiB"] = double(r.peak_bytes) / (1 << 20);
                state.counters["peak_per_byte"] =
                    c.input_bytes ? double(r.peak_bytes) / double(c.input_bytes) : 0;
                state.counters["within_bound"] =
                    r.peak_bytes < morvell::limits::Bound(c.input_bytes);
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
