// dassim [--dir D] [--users N] [--groups M]: the directory agent's outside
// peers for the demo, until SIGTERM or SIGINT. The test harness's own:
// Debian's slapd on loopback (its folder made below D, default the current
// directory, and removed at the end) holding a generated directory of N
// users and M groups under dc=corp,dc=example (admin
// cn=admin,dc=corp,dc=example), and the synchronisation service, plain HTTP
// on loopback, which takes every upload and answers the status query with
// success. Prints "ldap N" and "sync N" (their ports) once both listen, then
// one line per request the service receives.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>

#include "DirectoryFixture.h"
#include "FakeSyncService.h"
#include "SlapdServer.h"

namespace {

int Usage() {
  std::cerr << "usage: dassim [--dir D] [--users N] [--groups M]\n";
  return 2;
}

bool Count(const std::string& text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 10000) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int users = 6, groups = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if ((arg == "--users" && Count(value, users)) || (arg == "--groups" && Count(value, groups))) {
      continue;
    } else {
      return Usage();
    }
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string why = kxtest::SlapdServer::Unavailable();
  if (!why.empty()) {
    std::cerr << "dassim: " << why << "\n";
    return 1;
  }
  // The harness makes slapd's folder under TMPDIR.
  ::setenv("TMPDIR", dir.c_str(), 1);
  kxtest::SlapdServer slapd;
  if (!slapd.Start(kxtest::GenerateDirectoryLdif(users, groups, 1))) {
    std::cerr << "dassim: slapd did not start: " << slapd.Error() << "\n";
    return 1;
  }
  kxtest::FakeSyncService sync;
  sync.AddStatusBody("upload status success");
  std::cout << "ldap " << slapd.Port() << "\nsync " << sync.Port() << std::endl;

  const timespec poll{1, 0};
  std::size_t shown = 0;
  while (sigtimedwait(&stop, nullptr, &poll) < 0) {
    const auto requests = sync.Requests();
    for (; shown < requests.size(); ++shown) {
      const auto& r = requests[shown];
      std::cout << "sync service: " << r.method << " " << r.path << " (" << r.body.size() << " bytes)" << std::endl;
    }
  }
  return 0;
}
