#ifndef KXDASERVICE_H
#define KXDASERVICE_H

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "KxDAServiceBase.h"
#include "KxErrorCode.h"
#include "KxMutex.h"
#include "KxServiceImpl.h"

class KxDASConfig;
class KxDASIniParams;
class KxDASScheduler;

// The directory agent service: owns the das.ini parameter set, the
// configuration holder and the scheduler, builds and starts them when it is
// constructed (construction means start) and stops them when stopped or
// destroyed. Its remote operations are thin adapters from the interface's
// wide strings to the scheduler's UTF-8 requests.
//
// Made directly by the host in UID mode, or by the factory's local proxies
// in framework mode (then reached through the stub, after Open).
//
// Threads: remote calls arrive on the framework's threads while the
// scheduler's threads run; the service takes no lock of its own while it
// delegates. TriggerUpdate runs on its caller's thread until Stop.
class KxDAService : public KxServiceImpl<KxDAServiceBase> {
 public:
  // Reads "das.ini" of the working directory, loads the configuration,
  // creates and starts the scheduler; what the parts throw propagates.
  KxDAService();
  // Stop(), then the parts go in the order scheduler, configuration, ini.
  ~KxDAService() override;
  KxDAService(const KxDAService&) = delete;
  KxDAService& operator=(const KxDAService&) = delete;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // 5.
  KxErrorCode GetVersion(int& version) override;

  KxErrorCode Test(const DAServiceConnect& host, const DAServiceContext& context, DASTestStatus& status) override;
  KxErrorCode Reset(const KxWString& hostname, const unsigned short& port) override;
  KxErrorCode Update(const KxWString& hostname, const unsigned short& port) override;
  KxErrorCode GetStatus(DASStatusData& status) override;
  KxErrorCode ApplyFilter(const KxWString& pattern, const KxWString& replace, const KxWString& text,
                          const DASFilterTypeLcl& type, KxWString& result, DASFilterStatusLcl& status) override;
  KxErrorCode TestDependency(const DAServiceConnect& host, const DAServiceContext& rootContext,
                             const DASContextList_wt& contexts, DASTestStatus& rootStatus,
                             DASContextDependencyList_wt& depends) override;
  KxErrorCode Query(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                    const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                    DASTestStatus& status, StringList_wt& result) override;
  KxErrorCode Find(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                   const KxWString& name, const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                   const DASSearchType& searchType, DASTestStatus& status, StringList_wt& result) override;

  // Starts the scheduler; always 0 (a failure is only logged).
  KxErrorCode Start();
  // Stops the scheduler and ends TriggerUpdate's loop.
  void Stop();
  // The manual-update watch: every second, when `filePath` changed, re-reads
  // das.ini and, while no job runs, reloads the configuration and asks for
  // an update of every server. Returns once the service stopped.
  void TriggerUpdate(const std::string& filePath);
  // The connect record and context DN in UTF-8 (the password deciphered).
  static void Cast(const DAServiceConnect& host, const KxWString& context, std::string& hostname, std::string& user,
                   std::string& contextOut, std::string& password);

  KxDASScheduler* GetScheduler() { return m_pScheduler; }

  // Test seam: when set, Start calls it in place of the scheduler's Start.
  typedef std::function<KxErrorCode(KxDASScheduler&)> StartHook;
  static void SetStartHook(StartHook hook);

 private:
  KxDASScheduler* m_pScheduler = nullptr;
  KxDASConfig* m_pConfig = nullptr;
  KxDASIniParams* m_pIniParams = nullptr;
  KxMutex m_tMutex{""};
  std::atomic<bool> m_bRunning{true};
  struct stat64 m_iniStat {};
};

// The library's version functions (bound inside the library, so a program
// exporting the same names keeps its own answers and the library its own).
extern "C" {
const char* _GetVersion();
const char* _GetDescription();
const char* _GetBuild();
const char* _GetProductName();
}

// The library's own answers, whatever the program exports.
namespace kxdirsync {
const char* LibraryVersion();
const char* LibraryDescription();
const char* LibraryBuild();
const char* LibraryProductName();
}  // namespace kxdirsync

#endif
