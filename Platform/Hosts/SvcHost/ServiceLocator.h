#ifndef SERVICELOCATOR_H
#define SERVICELOCATOR_H

#include <memory>
#include <string>

#include "KxHostedService.h"
#include "ServiceLibrary.h"

// The service of `library`: the one proxy factory that the library itself
// registered with the messaging framework's KxProxyFactories (factories of
// the libraries it depends on do not count), asked for the in-process
// service (CreateProxy(LOCAL)). The result gives the handle back to the
// factory when destroyed. Null with the reason in `error` when the library
// registered no factory, more than one, or the factory gave no KxService
// (a throw from the factory is caught).
std::unique_ptr<KxHostedService> LocateService(const ServiceLibrary& library, std::string& error);

#endif
