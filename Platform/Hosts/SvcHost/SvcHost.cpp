// SvcHost: runs one service library until SIGINT or SIGTERM, with the
// simulated policy server's services (libkxbrovlesim, "./policyserver.json").
//
//   SvcHost <service library> <working directory>
//
// The working directory becomes the process's (the service reads its ini
// files from there); a library path with a '/' is taken relative to the
// directory SvcHost was started in.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "KxApplication.h"
#include "ServiceLibrary.h"
#include "ServiceLocator.h"
#include "StopSignals.h"
#include "SvcHostRunner.h"

namespace {

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('/') == std::string::npos) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
  BlockStopSignals();
  IgnoreBrokenPipes();
  if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::cerr << "usage: SvcHost <service library> <working directory>" << std::endl;
    return kSvcHostUsage;
  }
  const std::string libraryPath = Absolute(argv[1]);
  if (::chdir(argv[2]) != 0) {
    std::cerr << "SvcHost: cannot enter working directory " << argv[2] << ": " << std::strerror(errno)
              << std::endl;
    return kSvcHostLoadFailed;
  }

  KxApplication application(L"SvcHost");  // outlives the service, which reports through it
  ServiceLibrary library;
  std::string error;
  if (!library.Load(libraryPath, error)) {
    std::cerr << "SvcHost: cannot load service library " << libraryPath << ": " << error << std::endl;
    return kSvcHostLoadFailed;
  }
  std::unique_ptr<KxHostedService> service = LocateService(library, error);
  if (!service) {
    std::cerr << "SvcHost: cannot obtain the service of " << libraryPath << ": " << error << std::endl;
    return kSvcHostLoadFailed;
  }
  return RunHostedService(*service, WaitForStopSignal, std::cout, std::cerr);
}
