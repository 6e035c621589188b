// The tool's shell input: the time to cut an input into lines, per byte,
// for inputs of growing size. A flat time per byte is a cost linear in the
// input: one long line without a newline (dropped past the line limit as it
// comes) and many short lines.
#include <string>

#include <benchmark/benchmark.h>

#include "tool.h"

namespace {

// Feeds `total` bytes in reads of 4 KiB, as the shell reads its input,
// taking every line out after each read.
void feed_all(const std::string &chunk, size_t total) {
  qbtool::line_splitter s;
  std::string line;
  qbtool::line_status status;
  for (size_t done = 0; done < total; done += chunk.size()) {
    qbtool::splitter_feed(s, chunk.data(), chunk.size());
    while (qbtool::splitter_next(s, &line, &status))
      benchmark::DoNotOptimize(line.data());
  }
  qbtool::splitter_close(s);
  while (qbtool::splitter_next(s, &line, &status) && status != qbtool::line_status::end)
    benchmark::DoNotOptimize(line.data());
}

void BM_OneLongLine(benchmark::State &state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const std::string chunk(4096, 'x');
  for (auto _ : state)
    feed_all(chunk, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_ShortLines(benchmark::State &state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  std::string chunk;
  while (chunk.size() + 16 <= 4096)
    chunk += "get interval-ms\n";
  for (auto _ : state)
    feed_all(chunk, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

BENCHMARK(BM_OneLongLine)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
