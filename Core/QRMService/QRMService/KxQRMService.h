#ifndef KXQRMSERVICE_H
#define KXQRMSERVICE_H

#include <ostream>

#include "KxCPUInfo.h"
#include "KxCommFramework.h"
#include "KxDirectoryServiceBase.h"
#include "KxDisposition.h"
#include "KxLogger.h"
#include "KxMemInfo.h"
#include "KxMethodCallback.h"
#include "KxQRMConfigurationBase.h"
#include "KxQRMServiceBase.h"
#include "KxServerManagerBase.h"
#include "KxServiceImpl.h"
#include "KxSmartProxy.h"
#include "KxTimer.h"

class KxUrl;

// The filtering service object: the one in-process implementation of
// KxQRMServiceBase, created by the library's proxy factory for the first
// local handle and deleted with the last. Its frame (KxServiceImpl) registers
// it with the framework on Open. Remote interface version 6.
//
// Life: Open opens the frame, then Init starts the filtering service (the
// super agent with every agent, the DNS cache, the integration protocol's
// servers and threads), registers the server with the server manager and
// starts the periodic health report; Close withdraws the server and tears
// everything down through Shutdown. Open, Close, Install and Uninstall must
// not run at the same time. The lookups run concurrently on the framework's
// receiving threads and need a started service.
//
// The health timer is stopped by Shutdown before any agent goes, and what a
// report throws is logged, never passed to the timer thread.
class KxQRMService : public KxServiceImpl<KxQRMServiceBase> {
 public:
  KxQRMService();
  ~KxQRMService() override;
  KxQRMService(const KxQRMService&) = delete;
  KxQRMService& operator=(const KxQRMService&) = delete;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  KxErrorCode GetVersion(int& version) override;

  KxErrorCode Install() override;
  KxErrorCode Uninstall() override;
  KxErrorCode Open() override;
  KxErrorCode Close() override;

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

  virtual KxErrorCode Init();
  // Always 0; running it twice is harmless.
  virtual KxErrorCode Shutdown();
  virtual void ConnectionCallback(KxConnectionStatus status);
  // One health report to the server manager.
  virtual void TimerCallback(KxCallback* callback);

  // The health report's timer (tests drive it by hand).
  KxTimer& GetTimer() { return m_timer; }

  // Tests only: when set, every construction calls it first; what it throws
  // leaves the constructor.
  static inline void (*s_constructionProbe)() = nullptr;

 protected:
  // The frame's own Open and Close (KxServiceImpl).
  virtual KxErrorCode OpenFrame();
  virtual KxErrorCode CloseFrame();
  // The machine's figures for the health report (KxDiskInfo of ".",
  // KxMemInfo, the CPU sampler).
  virtual void QueryDiskSpace(std::uint64_t& total, std::uint64_t& free);
  virtual void QueryMemory(KXMEMINFO& info);
  virtual float QueryCpuLoad();

 private:
  void CheckDnsAndUpdateIp(const KxInetAddress& ipAddress, KxUrl& url, bool v4Only);
  void DoDynamicHttpLookup(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV6Result& result,
                           KxDisposition& disp);
  void SetCloudAppData(const KxDisposition& source, KxFSURLCLoudAppLookupResponse& result);
  // This server's address record for the server manager.
  KxObjectAddress_wt ServerAddress();
  KxInetAddress OwnAddress();
  void ReportHealth();

  KxSmartProxy<KxCommFramework> m_commProxy;
  KxSmartProxy<KxDirectoryServiceCacheBase> m_directoryServiceProxy;
  KxSmartProxy<KxServerManagerBase> m_serverProxy;
  KxMethodConnectionCallback<KxQRMService> m_connectionCallback;
  KxMethodCallback<KxQRMService> m_timerCallback;
  KxSmartProxy<KxQRMConfigurationBase> m_qrmProxy;
  KxTimer m_timer;
  KxCPUInfo m_cpuInfo;
  kstr::diag::KxLogger m_logger;
};

#endif
