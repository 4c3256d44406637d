// pbwatch [--interval <ms>] <host:port> <user>: logs on to a broker through
// the remote client (the password is the first line of standard input, so
// it never shows in the process list) and prints one flushed line per change
// record, "<Added|Edited|Deleted> <type> <id> view <view>", until SIGINT or
// SIGTERM. Failures of the subscription go to standard error.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "ClearPassword.h"
#include "Library.h"

using namespace kstr::PolicyBroker;

namespace {

class Printer : public IWorkspace::INotify {
 public:
  void OnDataChange(ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = changes->GetIterator(); !it.AtEnd(); it.Next()) {
      const ChangeRecord& r = it.Current();
      const char* op = r.GetType() == ChangeRecord::Added    ? "Added"
                       : r.GetType() == ChangeRecord::Edited ? "Edited"
                                                             : "Deleted";
      std::printf("%s %u %u view %u\n", op, static_cast<unsigned>(r.GetObjectID().m_Type),
                  static_cast<unsigned>(r.GetObjectID().Object()), static_cast<unsigned>(r.GetViewID()));
      std::fflush(stdout);
    }
  }
  void OnException(const std::exception& e) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fprintf(stderr, "pbwatch: %s\n", e.what());
    std::fflush(stderr);
  }

 private:
  std::mutex m_mutex;
};

int Usage() {
  std::cerr << "usage: pbwatch [--interval <ms>] <host:port> <user>  (password on standard input)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  unsigned long intervalMs = 2000;
  if (argc > 2 && std::string(argv[1]) == "--interval") {
    try {
      intervalMs = std::stoul(argv[2]);
    } catch (const std::exception&) {
      return Usage();
    }
    if (intervalMs == 0) return Usage();
    arg = 3;
  }
  if (argc - arg != 2) return Usage();
  const std::string where = argv[arg];
  const std::size_t colon = where.rfind(':');
  unsigned long port = 0;
  try {
    port = colon == std::string::npos || colon == 0 ? 0 : std::stoul(where.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (port == 0 || port > 65535) return Usage();
  std::string password;
  std::getline(std::cin, password);

  // Blocked in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    IWorkspacePtr ws = Library::CreateWorkspace(where.substr(0, colon), static_cast<std::uint16_t>(port),
                                                Identity(argv[arg + 1]), kstr::MakePassword(password),
                                                kstr::LangID());
    password.assign(password.size(), '\0');
    Printer printer;
    ws->SetPingInterval(KxTimePeriod(0, 0, 0, 0, static_cast<long>(intervalMs)));
    ws->Subscribe(true, printer);
    std::fprintf(stderr, "pbwatch: watching %s\n", where.c_str());
    std::fflush(stderr);
    int sig = 0;
    sigwait(&stop, &sig);
    ws->CleanupBackgroundThread();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pbwatch: " << e.what() << "\n";
    return 1;
  }
}
