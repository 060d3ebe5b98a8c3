// peak_rss.h — the resident memory one benchmark's calls add at their peak, from the kernel's
// high-water mark: /proc/self/clear_refs "5" lowers it to what is resident now, so the mark
// read after the loop is the largest the calls reached above that.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long long StatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1)) * 1024;
    }
    return 0;
}

class PeakRss {
public:
    // Starts a measurement from what is resident now (inputs already made); free memory the
    // heap kept from earlier cases is given back first, so the calls' own needs are counted.
    PeakRss() {
        malloc_trim(0);
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            reset_ = std::fputs("5", f) >= 0;
            reset_ = std::fclose(f) == 0 && reset_;
        }
        base_ = StatusBytes("VmRSS");
    }
    // Sets "peak_rss/input": the peak above the start divided by `input` bytes (the Base64
    // text's length in characters), and "peak_MiB"; nothing when the mark cannot be reset.
    void Report(benchmark::State& state, double input) const {
        if (!reset_ || input <= 0) return;
        const double extra = double(StatusBytes("VmHWM") - base_);
        state.counters["peak_MiB"] = extra / (1 << 20);
        state.counters["peak_rss/input"] = extra / input;
    }

private:
    bool reset_ = false;
    long long base_ = 0;
};

}  // namespace bench
