// The regular-expression helper: scene 3 compiles its from-to pattern anew on
// every read, so compile and match together is the cost a host pays per
// delivered result; matching alone and a long text are measured apart.
#include <benchmark/benchmark.h>

#include <string>

#include "vellble/present/regex_helper.hpp"

namespace {

using vellble::RegexHelper;

// The from-to pattern of scene 3 and a travel-time text as units send it.
constexpr const char* fromToPattern = "[^ \\d+分]+";
constexpr const char* typicalText = "楓橋-金湖 12分";

void BM_RegexMatch_Scene3CompileAndMatch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vellble::regexMatch(typicalText, fromToPattern));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexMatch_Scene3CompileAndMatch);

void BM_RegexHelper_Scene3MatchOnly(benchmark::State& state) {
    const RegexHelper helper(fromToPattern);
    for (auto _ : state) benchmark::DoNotOptimize(helper.match2(typicalText));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexHelper_Scene3MatchOnly);

// A text of many runs, to show how matching grows with the text.
void BM_RegexHelper_Scene3LongText(benchmark::State& state) {
    const RegexHelper helper(fromToPattern);
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += typicalText;
    for (auto _ : state) benchmark::DoNotOptimize(helper.match2(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RegexHelper_Scene3LongText)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
