#ifndef KXQRMSERVICEFACTORY_H
#define KXQRMSERVICEFACTORY_H

#include "KxProxyFactoryImpl.h"
#include "KxQRMService.h"
#include "KxQRMServiceProxy.h"

// The factory of the filtering service, registered for KxQRMServiceBase in
// the framework's registry while the library is loaded. LOCAL gives a handle
// on the one KxQRMService of the process (made by the first handle, deleted
// with the last), REMOTE a handle owning its own KxQRMServiceProxy, and NONE
// the local service exactly when the framework knows it as local.
typedef KxProxyFactoryImpl<KxQRMServiceBase, KxQRMService, KxQRMServiceProxy> KxQRMServiceFactory;
extern KxQRMServiceFactory g_KxQRMServiceFactory;

#endif
