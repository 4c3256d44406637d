// Protocol trace: decoding a full 1 MiB dump of mixed messages, and
// recording one 300-byte message into an enabled trace from 1 and 8 threads.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "DALTTestMessages.h"
#include "KxDALTDecode.h"
#include "KxDALTTrace.h"

namespace {

using dalttest::Bytes;
using dalttest::Message;

// Requests and responses of the decoded types, each with its direction.
std::vector<std::pair<std::string, int>> Mix() {
  // Leading fields of the 168 request; a copy of them is extended in the list below. The int of
  // each pair is 0 for a request and 1 for a response, and is handed to dataTrace as its last
  // argument.
  const Bytes dynamicHead = Bytes().u32(0).u32(0x0A000001).u32(0xC0A80001).u32(5).str("GET").str("HTTP/1.1")
                                .str("www.example.com/some/path?q=1").u16(443).str("corp\\bob").str("Host: www.example.com");
  return {
      {Message(163, Bytes().u32(0).u32(0x0A000001).u32(0xC0A80001).u32(7).str("GET").str("HTTP/1.1")
                        .str("www.example.com/index.html").str("corp\\alice").str("User-Agent: x")),
       0},
      {Message(163, Bytes().u16(0).u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).u16(5).u16(0).u16(1025).u16(12)
                        .str("Blocked by policy").str("")),
       1},
      {Message(168, Bytes(dynamicHead).u32(1000).u32(2000).u32(30).u16(2).u16(5).u16(70)), 0},
      {Message(168, Bytes().u16(2).u16(3).u16(4).u16(7).u16(6).u16(1026).u16(12).str("").str("").str("bob").u32(3)), 1},
      {Message(131, Bytes().u16(1).u16(0).u32(0x0A000001).u32(0xC0A80001).str("news.example.org/a").str("carol")), 0},
      {Message(131, Bytes().u16(0).u16(1024).u16(7).str("").str("")), 1},
      {Message(164, Bytes().u32(99).u32(0x0A000001).u32(0xC0A80001).u16(1).u16(0).u16(1026).u16(16).u16(80).u16(6)
                        .u16(17).u16(0).u32(10).u32(20).u32(30).str("www.example.com/").str("dave").str("")),
       0},
      {Message(133, Bytes().u16(4).u16(1).u16(2).u16(3).u16(4)), 1},
  };
}

// Discards the decoder's text but reports every write as done. Were xsputn to return less than n,
// the ostream would set its bad bit and skip later output, and the benchmark would time a decoder
// that formats almost nothing.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Fills a trace, dumps it once and then decodes that same dump in each iteration; filling and
// dumping stay outside the timed loop.
void BM_DecodeFullTrace(benchmark::State& state) {
  KxDALTTrace trace(KX_DEFAULT_BYTE_SIZE);
  trace.enableTrace();
  const auto mix = Mix();
  // Fill to the brim (overwrite mode keeps the newest whole records).
  for (size_t i = 0; i < 2 * KX_DEFAULT_BYTE_SIZE / 64; ++i) {
    // Cycles through the mix: with 8 entries, record 8 is entry 0 again. The loop writes 2 * size
    // / 64 records, which covers the whole buffer as long as a stored record averages at least 32
    // bytes.
    const auto& m = mix[i % mix.size()];
    trace.dataTrace(m.first.data(), m.first.size(), m.second);
  }
  std::vector<char> dump(trace.getTransferSize());
  // The buffer is sized by getTransferSize, but n, the count dumpTrace returns, is what the
  // decoder, the record walk and the byte rate use.
  const unsigned long n = trace.dumpTrace(dump.data(), dump.size());
  NullBuffer sink;
  std::ostream out(&sink);
  KxDALTDecode decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(dump.data(), n, out, KxDALTDecode::DEFAULT));
  unsigned long records = 0;
  for (unsigned long at = 0; at < n; ++records) {
    KxDALTDataHeader header;
    // Copied out rather than cast in place, since a record can start at an offset that is not
    // aligned for the header type.
    std::memcpy(&header, dump.data() + at, sizeof header);
    // Steps over the header and its message to the next record; messageSize therefore has to
    // exclude the header. A 300-byte message advances by sizeof header + 300.
    at += sizeof header + header.messageSize;
  }
  state.counters["dump_bytes"] = static_cast<double>(n);
  state.counters["messages"] = static_cast<double>(records);
  // Makes the rate bytes of dump decoded per second, not bytes of text produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_DecodeFullTrace)->Unit(benchmark::kMillisecond);

std::unique_ptr<KxDALTTrace> g_trace;  // shared by the threads of one run

// Thread 0 creates the shared trace and destroys it. The library holds all threads at the start
// and at the end of the timed loop, so the others may use g_trace inside the loop but not before
// or after it.
void BM_DataTrace(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_trace = std::make_unique<KxDALTTrace>(KX_DEFAULT_BYTE_SIZE);
    g_trace->enableTrace();
  }
  // Each thread has its own source record, so the trace is the one object they share.
  const std::string record(300, 'r');
  for (auto _ : state) benchmark::DoNotOptimize(g_trace->dataTrace(record.data(), record.size(), 0));
  if (state.thread_index() == 0) {
    g_trace.reset();
  }
}
// Wall time includes any waiting of the threads on each other, which CPU time would leave out.
BENCHMARK(BM_DataTrace)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
