#include "KxDASDirSvc.h"

#include <mutex>

namespace {

std::mutex g_tDirSvcBodyMutex;
KxDASDirSvc::Body_t& DirSvcBody() {
  static KxDASDirSvc::Body_t body;
  return body;
}

}  // namespace

void KxDASDirSvc::Run() {
  Body_t body;
  {
    std::lock_guard<std::mutex> lock(g_tDirSvcBodyMutex);
    body = DirSvcBody();
  }
  if (body) body(*this);
}

void KxDASDirSvc::SetTestBody(Body_t body) {
  std::lock_guard<std::mutex> lock(g_tDirSvcBodyMutex);
  DirSvcBody() = std::move(body);
}
