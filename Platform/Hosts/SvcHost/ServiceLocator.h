#ifndef SERVICELOCATOR_H
#define SERVICELOCATOR_H

#include <memory>
#include <string>

#include "KxHostedService.h"
#include "ServiceLibrary.h"

// The service that `library` registered with the messaging framework,
// obtained in-process through its proxy factory. Null with the reason in
// `error` when there is none.
std::unique_ptr<KxHostedService> LocateService(const ServiceLibrary& library, std::string& error);

#endif
