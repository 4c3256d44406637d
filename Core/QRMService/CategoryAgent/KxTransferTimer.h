#ifndef KXTRANSFERTIMER_H
#define KXTRANSFERTIMER_H

#include <atomic>
#include <mutex>

#include "KxEvent.h"
#include "KxLogger.h"
#include "KxThread.h"

class KxCategoryAgent;
class KxDbTransferConfigurationCache;

// The database transfer's timer thread, in its least form: it downloads
// nothing. It waits for the first database load (the category agent's
// WaitForDBLoad), then takes the events handed to transfer():
// - EVENT_TRANSFER_NOW puts a master database delivered into the working
//   directory as "Kestrion.xfr.tmp" in service under the live name
//   (KxCategoryAgent::loadDatabase), and records in the transfer cache the
//   time of the attempt and, when the database went into service, of the
//   success (seconds since 1970 from the platform clock);
// - EVENT_RTU puts a real-time update delivered as "rtu.xfr.tmp" in service
//   (KxCategoryAgent::LoadRTUFile).
// A missing delivery loads nothing; a refused one stays where it is, the live
// database serving on. When the broker's copy of the metadata could not be
// written after a load, the next event first re-reads the live file and
// writes it again (the object-model load).
//
// Threading: transfer, cancel and Stop may be called from any thread; the
// loads run on the timer's own thread, one at a time. Events posted while a
// load runs are kept (one of each kind) and taken after it. The owner starts
// the timer with Start() and ends it with Stop() and WaitForThread (or by
// destroying it, which does both); a running load is not interrupted.
class KxTransferTimer : public KxThread {
 public:
  enum eEventType { EVENT_NONE = 0, EVENT_TRANSFER_NOW = 1, EVENT_RTU = 3 };

  // Present in the working directory: a download is forced at service start.
  static const char* const s_forceDownload;

  // `cache` may be null; it is not owned and must outlive the timer. `agent`
  // is the agent that loads (not owned, outlives the timer); null means the
  // published agent, read at each poll and each event.
  explicit KxTransferTimer(KxDbTransferConfigurationCache* cache, KxCategoryAgent* agent = nullptr);
  ~KxTransferTimer() override;

  // Stores the event and wakes the loop; returns at once. EVENT_NONE does
  // nothing.
  void transfer(eEventType event);
  // Resets the cache's byte count and state, unless a load runs (a load
  // cannot be interrupted; it resets them itself when it ends).
  void cancel();
  // Cancels, and asks the loop to end.
  void Stop() override;
  void Run() override;

  // True once the loop has seen the first database load.
  bool PastInitialLoad() const { return m_pastInitialLoad; }
  // Events handled to their end by the loop, and the last of them.
  unsigned EventsTaken() const { return m_eventsTaken; }
  eEventType LastEvent() const { return m_lastEvent; }

 private:
  static unsigned Bit(eEventType event) { return 1u << event; }
  KxCategoryAgent* Agent() const;
  void Handle(KxCategoryAgent& agent, eEventType event);
  void TransferDatabase(KxCategoryAgent& agent);
  void TransferRTU(KxCategoryAgent& agent);
  void LoadObjectModel(KxCategoryAgent& agent);
  // Marks a load as running (cancel then leaves the cache alone) and sets
  // the cache's state; SetIdle ends it.
  void SetLoading(unsigned state);
  void SetIdle();

  KxDbTransferConfigurationCache* m_cache;
  KxCategoryAgent* const m_agent;
  kstr::diag::KxLogger m_logger;
  std::mutex m_transferLock;  // m_loading, and the cache's state with it
  bool m_loading = false;
  KxEvent m_wake;
  std::atomic<unsigned> m_pending{0};  // Bit() of each event not yet taken
  // The broker's metadata must be written again (timer thread only).
  bool m_objectModelPending = false;
  std::atomic<eEventType> m_lastEvent{EVENT_NONE};
  std::atomic<unsigned> m_eventsTaken{0};
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_pastInitialLoad{false};
};

#endif
