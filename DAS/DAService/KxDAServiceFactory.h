#ifndef KXDASERVICEFACTORY_H
#define KXDASERVICEFACTORY_H

#include "KxDAService.h"
#include "KxDAServiceProxy.h"
#include "KxLocalProxy.h"
#include "KxProxyFactoryImpl.h"

// The factory of the directory agent, registered for KxDAServiceBase in the
// framework's registry while the library is loaded. LOCAL gives a handle on
// the one KxDAService of the process (made by the first handle, deleted
// with the last), REMOTE a handle owning its own KxDAServiceProxy, and NONE
// the local service exactly when the framework knows it as local.
typedef KxProxyFactoryImpl<KxDAServiceBase, KxDAService, KxDAServiceProxy> KxDAServiceFactory;
extern KxDAServiceFactory g_KxDAServiceFactory;

// The local handles' shared state (tests).
typedef KxLocalProxy<KxDAServiceBase, KxDAService> KxDAServiceLocalProxy;

#endif
