#ifndef KXTRANSFERTIMER_H
#define KXTRANSFERTIMER_H

#include <atomic>
#include <mutex>

#include "KxEvent.h"
#include "KxThread.h"

class KxCategoryAgent;
class KxDbTransferConfigurationCache;

// The database transfer's timer thread, in its least form: it waits for the
// first database load (the published category agent's WaitForDBLoad), then
// takes the events handed to transfer() one at a time. It downloads
// nothing; the service loads only the files found in its working directory.
//
// Threading: transfer, cancel and Stop may be called from any thread. The
// owner starts it with Start() and ends it with Stop() and WaitForThread (or
// by destroying it, which does both).
class KxTransferTimer : public KxThread {
 public:
  enum eEventType { EVENT_NONE = 0, EVENT_TRANSFER_NOW = 1, EVENT_RTU = 3 };

  // Present in the working directory: a download is forced at service start.
  static const char* const s_forceDownload;

  // `cache` may be null; it is not owned and must outlive the timer. `agent`
  // is the agent whose first load the loop waits for (not owned, outlives the
  // timer); null means the published agent, read at each poll.
  explicit KxTransferTimer(KxDbTransferConfigurationCache* cache, KxCategoryAgent* agent = nullptr);
  ~KxTransferTimer() override;

  // Stores the event and wakes the loop; returns at once.
  void transfer(eEventType event);
  // No download ever runs, so this resets the cache's byte count and state.
  void cancel();
  // Cancels, and asks the loop to end.
  void Stop() override;
  void Run() override;

  // True once the loop has seen the first database load.
  bool PastInitialLoad() const { return m_pastInitialLoad; }
  // Events taken by the loop, and the last of them.
  unsigned EventsTaken() const { return m_eventsTaken; }
  eEventType LastEvent() const { return m_lastEvent; }

 private:
  KxDbTransferConfigurationCache* m_cache;
  KxCategoryAgent* const m_agent;
  std::mutex m_transferLock;
  KxEvent m_wake;
  std::atomic<eEventType> m_event{EVENT_NONE};
  std::atomic<eEventType> m_lastEvent{EVENT_NONE};
  std::atomic<unsigned> m_eventsTaken{0};
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_pastInitialLoad{false};
};

#endif
