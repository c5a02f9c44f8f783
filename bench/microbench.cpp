// The decode-and-format path of one ID block, without any file access: the
// acceptance rules, then the whole report of an accepted block listing 250
// volumes. A regression in the report text shows here on its own.
#include "fixture.h"
#include "report.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void accepted_250_volumes(benchmark::State &state) {
    // 249 bytes of data with a divisor of 1: volumes 1 to 250, a mixed
    // table so that neither list is empty.
    dispvop::fixture::block_fields f = dispvop::fixture::valid_for(249);
    f.bcnt = 1;
    for (unsigned n = 1; n <= 256; ++n)
        if (n % 3 != 0 && n % 7 != 1)
            f.restored.push_back(n);
    const dispvop::IDBLOCK b = dispvop::fixture::make_block(f);

    std::string out;
    out.reserve(64 * 1024);
    for (auto _ : state) {
        out.clear();
        if (dispvop::is_intermediate(b, 249))
            dispvop::disp(b, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out.empty())
        state.SkipWithError("the block was not accepted");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}

} // namespace

BENCHMARK(accepted_250_volumes);
