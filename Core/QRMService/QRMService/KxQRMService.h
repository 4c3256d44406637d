#ifndef KXQRMSERVICE_H
#define KXQRMSERVICE_H

#include <ostream>

#include "KxLogger.h"
#include "KxQRMServiceBase.h"
#include "KxServiceImpl.h"

// The filtering service object: the one in-process implementation of
// KxQRMServiceBase, created by the library's proxy factory for the first
// local handle and deleted with the last. Its frame (KxServiceImpl) registers
// it with the framework on Open. Remote interface version 6.
//
// The lookups answer ERR_COMMF_METHOD_NOT_FOUND and leave their results
// untouched until the service's agents are in place.
class KxQRMService : public KxServiceImpl<KxQRMServiceBase> {
 public:
  KxQRMService();
  ~KxQRMService() override;
  KxQRMService(const KxQRMService&) = delete;
  KxQRMService& operator=(const KxQRMService&) = delete;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  KxErrorCode GetVersion(int& version) override;

  KxErrorCode HttpLookup(const KxFSHttpRequest& request, KxFSHttpResult& result) override;
  KxErrorCode HttpLookupAndLog(const KxFSHttpRequest& request, KxFSHttpResult& result) override;
  KxErrorCode HttpLog(const KxFSHttpLogRequest& request) override;
  KxErrorCode PortLookup(const KxFSPortRequest& request, KxFSPortResult& result) override;
  KxErrorCode PortLookupAndLog(const KxFSPortRequest& request, KxFSPortResult& result) override;
  KxErrorCode PortLog(const KxFSPortLogRequest& request) override;
  KxErrorCode DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV6Result& result) override;
  KxErrorCode URLCategoryLookup(const KxWString& url, const KxInetAddress& address,
                                std::vector<unsigned int>& categories) override;
  KxErrorCode URLCategoryLookupWithRole(const KxWString& url, const KxInetAddress& address, const unsigned int& role,
                                        std::vector<unsigned int>& categories) override;
  KxErrorCode DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV8Result& result) override;
  KxErrorCode URLCloudAppLookup(const KxWString& url, const KxInetAddress& address,
                                KxFSURLCLoudAppLookupResponse& result,
                                KxFSURLCLoudAppLookupResponse& embeddedResult) override;

  // Tests only: when set, every construction calls it first; what it throws
  // leaves the constructor.
  static inline void (*s_constructionProbe)() = nullptr;

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
