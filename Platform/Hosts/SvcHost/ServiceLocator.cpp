#include "ServiceLocator.h"

std::unique_ptr<KxHostedService> LocateService(const ServiceLibrary& library, std::string& error) {
  // The proxy factories of the messaging framework are not in this build yet.
  error = "no service factory found in " + library.GetPath();
  return nullptr;
}
