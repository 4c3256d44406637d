#ifndef KXSERVICE_H
#define KXSERVICE_H

#include "KxErrorCode.h"
#include "KxPrintSelf.h"
#include "KxString.h"
#include "KxWString.h"

class KxCallback;

// Base of every service interface. An interface adds a static
// GetServiceName(), returns it from GetName(), and declares its operations.
// Implementations: KxServiceImpl<I> (in-process), KxServiceProxy<I>
// (remote); both are handed out by the interface's proxy factory.
class KxService : public KxPrintSelf {
 public:
  ~KxService() override = default;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override = 0;
  virtual KxString GetName() = 0;
  virtual bool IsLocal() = 0;
  virtual KxErrorCode Install() = 0;
  virtual KxErrorCode Uninstall() = 0;
  virtual KxErrorCode Open() = 0;
  virtual KxErrorCode OpenCA() = 0;
  virtual KxErrorCode Close() = 0;
  virtual KxErrorCode CloseCA() = 0;
  virtual KxErrorCode GetVersion(int& version) = 0;
  // Callbacks are not owned; the key "Connection" carries connection statuses.
  virtual KxErrorCode RegisterCallback(const KxWString& key, KxCallback* callback) = 0;
  virtual KxErrorCode DeregisterCallback(const KxWString& key, KxCallback* callback) = 0;
  virtual KxErrorCode Reload() = 0;
};

// The callback key of connection statuses.
constexpr const wchar_t CONNECTION_CALLBACK[] = L"Connection";

#endif
