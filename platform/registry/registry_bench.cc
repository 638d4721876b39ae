// Registry costs: a committed write (bounded by the disk's flush), a read on an open key, and a
// one-shot ReadDword that opens the hive each time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

namespace {

using nfx::reg::Access;
using nfx::reg::Key;
using nfx::reg::RootKey;

Key OpenBenchKey() {
    Key key;
    if (Key::Create(RootKey::kLocalMachine, "Software\\Bench", Access::kReadWrite, key) != 0) {
        std::abort();
    }
    return key;
}

void BM_SetDword(benchmark::State& state) {
    nfx::platform::ScopedStateRoot root;
    const Key key = OpenBenchKey();
    std::uint32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(key.SetDword("Value", ++i));
}
BENCHMARK(BM_SetDword)->Unit(benchmark::kMillisecond);

void BM_GetDwordOnOpenKey(benchmark::State& state) {
    nfx::platform::ScopedStateRoot root;
    const Key key = OpenBenchKey();
    if (key.SetDword("Value", 1) != 0) std::abort();
    std::uint32_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(key.GetDword("Value", value));
}
BENCHMARK(BM_GetDwordOnOpenKey)->Unit(benchmark::kMicrosecond);

void BM_ReadDwordOneShot(benchmark::State& state) {
    nfx::platform::ScopedStateRoot root;
    if (OpenBenchKey().SetDword("Value", 1) != 0) std::abort();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nfx::reg::ReadDword(RootKey::kLocalMachine, "Software\\Bench", "Value"));
    }
}
BENCHMARK(BM_ReadDwordOneShot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
