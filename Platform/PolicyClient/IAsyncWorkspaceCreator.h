#ifndef KSTR_POLICYBROKER_IASYNCWORKSPACECREATOR_H
#define KSTR_POLICYBROKER_IASYNCWORKSPACECREATOR_H

#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>

#include "IWorkspace.h"

namespace kstr {
namespace PolicyBroker {

// A workspace being made on a thread of the library. Destroying the creator stops further attempts, ends one
// waiting for a broker that does not answer, and joins the thread.
class IAsyncWorkspaceCreator {
 public:
  static constexpr std::uint32_t kGiveUp = 0xFFFFFFFFu;

  class INotify {
   public:
    virtual ~INotify() = default;
    virtual void OnWorkspaceCreated(IWorkspacePtr workspace) = 0;
    // After a failed attempt: milliseconds to wait before the next one, or
    // kGiveUp to stop.
    virtual std::uint32_t OnException(const std::exception& ex) = 0;
  };

  // Retries every `retryS` seconds until more than `timeoutS` seconds have
  // passed since `now` (read through kstr::Clock); keeps the workspace.
  class WorkspaceNotify : public INotify {
   public:
    WorkspaceNotify(std::uint32_t timeoutS, std::uint32_t retryS, std::time_t now)
        : m_timeout(timeoutS), m_retry(retryS), m_start(now) {}
    void OnWorkspaceCreated(IWorkspacePtr workspace) override;
    std::uint32_t OnException(const std::exception& ex) override;
    IWorkspacePtr GetWorkspace() const;

   private:
    std::uint32_t m_timeout, m_retry;
    std::time_t m_start;
    mutable std::mutex m_mutex;
    IWorkspacePtr m_workspace;
  };

  virtual ~IAsyncWorkspaceCreator() = default;
  // Blocks until the attempts end: true once the workspace was handed to
  // OnWorkspaceCreated, false when they were given up.
  virtual bool Wait() = 0;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
