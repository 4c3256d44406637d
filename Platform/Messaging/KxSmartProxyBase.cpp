/*
 * Obtains service handles from the registered factories and gives them back, using a factory only
 * under the registry's read lock.
 */
#include "KxCommException.h"
#include "KxProxyFactory.h"
#include "KxSmartProxy.h"

void* KxSmartProxyBase::Create(const std::string& typeName, Location location, KxProxyFactory*& factory) {
  KxSmartPointer<KxProxyFactories> factories = KxProxyFactories::Instance();
  void* handle = nullptr;
  KxErrorCode code = 0;
  {
    KxProxyFactories::ReadLock lock(*factories);
    factory = factories->Find(typeName);
    if (!factory) {
      code = ERR_COMMF_FACTORY_NOT_FOUND;
    } else {
      handle = factory->CreateProxy(location);
      if (!handle) code = ERR_COMMF_FACTORY_FAILED;
    }
  }
  // The lock scope has ended here, so a failure is thrown with the registry already unlocked.
  if (handle) return handle;
  ThrowCreateFailure(code);
}

void KxSmartProxyBase::ThrowCreateFailure(KxErrorCode code) {
  if (code == ERR_COMMF_FACTORY_FAILED) throw KxCommException("Factory could not create proxy", code);
  if (code == ERR_COMMF_FACTORY_NOT_FOUND) throw KxCommException("No Factory found for the specified Service", code);
  throw KxCommException("Unknown error creating proxy", code);
}

void KxSmartProxyBase::Destroy(KxProxyFactory* factory, void* handle, void (*destroy)(void*)) {
  KxSmartPointer<KxProxyFactories> factories = KxProxyFactories::Instance();
  {
    KxProxyFactories::ReadLock lock(*factories);
    // The stored pointer may outlive its factory, so it is looked up in the registry before it is
    // dereferenced. When it is gone, `destroy` runs after the lock is released.
    if (factory && factories->Holds(factory)) {
      factory->DeleteProxy(handle);
      return;
    }
  }
  destroy(handle);
}
