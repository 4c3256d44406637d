// What a broker client sends once TLS is up: HTTP requests carrying SOAP
// `Call` envelopes (method name and hex payload), served by the engine with
// the broker's own header checks (the declared size against
// general.max_message_size, Accept-Encoding, Expect) and its method table
// and handlers over an in-memory SQLite datastore (the test plug-in). The
// input is the whole byte stream of one connection; answers are dropped.
// Every request must end in an answer, a fault or a refusal: nothing may
// escape but the engine's or the TLS layer's own errors.

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BasicSocket.h"
#include "CfgFile.h"
#include "DynamicLibrary.h"
#include "FuzzSupport.h"
#include "ProcessingContext.h"
#include "SSLContext.h"
#include "ServerShared.h"
#include "SoapEngine.h"
#include "owning_ptr.h"

namespace {

using namespace kstr;
using namespace kstr::PolicyBroker::Service;

// The plug-in is built beside the program.
std::string Plugin() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/libFakeAdapter.so";
}

struct Broker {
  Broker()
      : context(Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23)),
        adapter(Plugin()),
        plugIn(Plugin()) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string cfg = kxfuzz::ScratchDir() + "/Arbiter.cfg";
    std::ofstream(cfg) << "[general]\nmax_message_size = 65536\nread_timeout = 1\nmax_workers = 2\n"
                          "[database]\nadapter = FakeAdapter\nserver = :memory:\n"
                          "[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
    shared.reset(new ServerShared(*context, CfgFile(cfg), adapter, plugIn));
  }
  owning_ptr<Crypto::SSLContext> context;
  DynamicLibrary adapter;
  DynamicLibrary plugIn;
  owning_ptr<ServerShared> shared;
};

// Never destroyed: the plug-ins stay loaded to the end, so what they keep
// for the process's life is still reachable at the leak check.
Broker* g_broker = nullptr;

// The broker, made at the first input. Its server is ended at exit before
// the loggers its threads use are destroyed: registered after them, the
// handler runs first.
Broker& TheBroker() {
  if (g_broker == nullptr) {
    g_broker = new Broker;
    std::atexit([] { g_broker->shared.reset(); });
  }
  return *g_broker;
}

struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};
thread_local Stream t_stream;

std::size_t Recv(::soap*, char* buf, std::size_t n) {
  const std::size_t take = std::min(n, t_stream.size - t_stream.at);
  std::memcpy(buf, t_stream.data + t_stream.at, take);
  t_stream.at += take;
  return take;
}
int Send(::soap*, const char*, std::size_t) { return SOAP_OK; }
int Close(::soap*) { return SOAP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Broker* broker = &TheBroker();
  t_stream = {data, size, 0};
  // A connected socket whose peer is gone: the broker's own writes (the
  // 413 and "100 Continue") fail at once instead of waiting.
  int fds[2];
  kxfuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
  ::close(fds[1]);
  ProcessingContext connection(owning_ptr<BasicSocket>(new BasicSocket(fds[0])), *broker->shared);
  ::soap& engine = connection.Engine();
  engine.frecv = &Recv;
  engine.fsend = &Send;
  engine.fclose = &Close;
  try {
    kstr::PolicyBroker::gSOAP::soap_serve(&engine);
  } catch (const std::exception& e) {
    connection.SoapOnException(e);
  }
  return 0;
}
