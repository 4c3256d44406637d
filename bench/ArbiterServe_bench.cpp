// The broker's answer buffer and its console start-up. Run from a Release
// build:  arbiterserve_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "DataOutputStream.h"
#include "SoapArrayWriter.h"

namespace fs = std::filesystem;

namespace {

// An answer of `bytes` written one 4-byte unit at a time, as handlers do.
void BM_SoapArrayWriter(benchmark::State& state) {
  const std::uint32_t units = static_cast<std::uint32_t>(state.range(0) / 4);
  for (auto _ : state) {
    kstr::PolicyBroker::gSOAP::xsd__hexBinary array;
    kstr::PolicyBroker::Common::SoapArrayWriter writer(array);
    kstr::PolicyBroker::PolicyDB::DataOutputStream out(writer);
    for (std::uint32_t i = 0; i < units; ++i) out.PutUnit(i);
    benchmark::DoNotOptimize(array.__ptr);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SoapArrayWriter)->Arg(1024)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

std::string ServeBenchText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// From exec to "Listening" of Arbiter -c in a fresh program directory: key
// stores generated (RSA-2048 included), plug-ins loaded, listen threads up.
void BM_ConsoleStartup(benchmark::State& state) {
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  if (!fs::exists(bin / "Arbiter") || !fs::exists(bin / "libFakeAdapter.so")) {
    state.SkipWithError("needs Arbiter and the test plug-ins beside the benchmark");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    char templ[] = "/tmp/arbiterbenchXXXXXX";
    const std::string dir = mkdtemp(templ);
    fs::copy_file(bin / "Arbiter", dir + "/Arbiter");
    fs::create_directory(dir + "/i18n");
    fs::copy_file(bin / "i18n/ServiceMsgCat.xml", dir + "/i18n/ServiceMsgCat.xml");
    fs::copy_file(bin / "libDbSqlite.so", dir + "/libDbSqlite.so");
    fs::copy_file(bin / "libFakeAdapter.so", dir + "/libDatastorePlugin.so");
    std::ofstream(dir + "/Arbiter.cfg") << "[general]\nlisten_port = 0\n[database]\nadapter = DbSqlite\n"
                                           "server = policy.db\n[replication]\nversion_check = false\n"
                                           "sync_check = false\nupgrade_check = false\n";
    fs::permissions(dir + "/Arbiter.cfg", fs::perms::owner_read | fs::perms::owner_write);
    state.ResumeTiming();
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
      std::freopen((dir + "/out.txt").c_str(), "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl((dir + "/Arbiter").c_str(), "Arbiter", "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    while (ServeBenchText(dir + "/out.txt").find("Listening") == std::string::npos) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        state.SkipWithError("Arbiter ended before listening");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    state.PauseTiming();
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsoleStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
