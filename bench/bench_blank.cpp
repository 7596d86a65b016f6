// Header blanking of a 4 MiB page: a page made of "Content-type" lines against an ordinary page
// of the same size without any of the tags. Only the blanking is timed; the page is restored
// outside the timed part of each iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "relay/header_blanking.h"

namespace {

constexpr std::size_t kPageSize = 4 * 1024 * 1024;

std::string repeatLine(const std::string& line) {
  std::string page;
  page.reserve(kPageSize);
  while (page.size() + line.size() <= kPageSize) page += line;
  page.append(kPageSize - page.size(), 'x');
  return page;
}

void runBlanking(benchmark::State& state, const std::string& page) {
  std::vector<char> buf(page.size() + 1, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buf.data(), page.data(), page.size());
    state.ResumeTiming();
    blankServerHeaders(buf.data(), page.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}

// A table row of an administration page: links back through the proxy, capital letters.
void BM_BlankPlainPage(benchmark::State& state) {
  static const std::string page = repeatLine(
      "<TR><TD><A HREF=\"/cgi-bin/derezadud/vozarudu?SERVER=srv1:1580&URL=/object/Node/NODE01\">"
      "NODE01</A></TD><TD>Client Schedule DAILY</TD><TD>Storage Pool: 75% used</TD></TR>\n");
  runBlanking(state, page);
}

// Lines laid out like header lines that are not tags: the same scanning work, nothing to blank.
void BM_BlankNearMissLines(benchmark::State& state) {
  static const std::string page = repeatLine("Content-typo: text/html\n");
  runBlanking(state, page);
}

// Text without a single byte that can start a tag: the pure scanning speed.
void BM_BlankTextWithoutTagLetters(benchmark::State& state) {
  static const std::string page =
      repeatLine("<tr><td class=name>volume 000123</td><td>online, 75% used</td></tr>\n");
  runBlanking(state, page);
}

void BM_BlankContentTypeLines(benchmark::State& state) {
  static const std::string page = repeatLine("Content-type: text/html\n");
  runBlanking(state, page);
}

// With repetitions, the fastest run is the figure least disturbed by other work on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_BlankPlainPage)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BlankContentTypeLines)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BlankNearMissLines)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BlankTextWithoutTagLetters)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
