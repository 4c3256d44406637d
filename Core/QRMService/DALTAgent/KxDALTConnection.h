#ifndef KXDALTCONNECTION_H
#define KXDALTCONNECTION_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>

#include "Clock.h"
#include "KxDALTConnectionStats.h"
#include "KxOutsideWait.h"
#include "KxDALTHeader.h"
#include "KxPrintSelf.h"

// The text of a connection's current stage: a static string, or null before
// the first stage. Compares by content; read without a lock by reports.
class KxDALTStateText {
 public:
  KxDALTStateText& operator=(const char* text) {
    m_text.store(text, std::memory_order_relaxed);
    return *this;
  }
  const char* get() const { return m_text.load(std::memory_order_relaxed); }

  friend bool operator==(const KxDALTStateText& a, const char* b) {
    const char* s = a.get();
    return (s == nullptr || b == nullptr) ? s == b : std::strcmp(s, b) == 0;
  }
  friend bool operator==(const KxDALTStateText& a, const std::string& b) { return a == b.c_str(); }
  friend std::ostream& operator<<(std::ostream& os, const KxDALTStateText& t);

 private:
  std::atomic<const char*> m_text{nullptr};
};

// The record of one integration-protocol connection (a TCP connection for
// its life, or one UDP exchange): per stage how often it was entered and the
// total and longest time spent in it, and the time stamps of the request in
// progress, which go to KxDALTConnectionStats when the request ends.
//
// Handlers and agents mark stages through the stage operations (callers test
// a null record first). One worker uses a record at a time; reports read it
// from other threads without a lock, so the counters are relaxed atomics and
// a report may show values of two moments. Stage operations read the clock
// once and neither lock nor allocate.
class KxDALTConnection : public KxPrintSelf {
 public:
  static constexpr int kStateCount = 62;
  // The stages' counts, once per request (see KxOutsideWait).
  static const KxOutsideWait::Site s_stageCounts;

  // Counted by the statistics while it lives.
  KxDALTConnection();
  ~KxDALTConnection() override;
  KxDALTConnection(const KxDALTConnection&) = delete;
  KxDALTConnection& operator=(const KxDALTConnection&) = delete;

  // A request type begins a request's timing; REQUEST_NONE ends it and
  // merges it into the statistics under the type still recorded.
  void setType(int type) { setTypeAt(type, NowMillis()); }
  // As setType, stamped with the time the last stage was entered instead of
  // a new reading: for a request that begins or ends right at a stage.
  void setTypeAtStage(int type) { setTypeAt(type, lastStageMillis()); }
  // Milliseconds since the epoch when the current (or last) stage was
  // entered: the reading a stage operation has just taken.
  std::int64_t lastStageMillis() const { return m_lastStateEnterTime.load(std::memory_order_relaxed); }
  // Closes the current stage's time and makes `index` current; -1 closes
  // nothing. Counts and the state text are left alone.
  void updateTimeStat(int index) { updateTimeStatAt(index, NowMillis()); }
  // Enters stage `index` with `text` (a static string), stamping `stamp`
  // when given: the generic form of the stage operations below.
  void enterState(int index, const char* text, KxDALTConnectionStats::stamp_t* stamp = nullptr) {
    enterStateAt(index, text, NowMillis(), stamp);
  }
  // As enterState, entered at `now` (milliseconds since the epoch).
  void enterStateAt(int index, const char* text, std::int64_t now, KxDALTConnectionStats::stamp_t* stamp = nullptr) {
    if (stamp) {
      stamp->time = now / 1000;
      stamp->millitm = static_cast<unsigned short>(now % 1000);
    }
    // Once per request, though a handed-off one is decided again.
    if (index >= 0 && index < kStateCount && KxOutsideWait::Counts(s_stageCounts, static_cast<unsigned>(index))) {
      Bump(m_stateCount[index], 1u);
    }
    updateTimeStatAt(index, now);
    m_state = text;
  }
  // Idle: no current stage (its time is dropped), the clock restarted.
  void setIdle();
  // As setIdle, for a record whose next stage follows at once: the clock is
  // not read (but on a record that never entered a stage), so until then a
  // report shows the time the last stage was entered.
  void setIdleUntilNextStage();

  void setAddress(std::uint32_t address) { m_addr.store(address, std::memory_order_relaxed); }
  void setPort(std::uint16_t port) { m_port.store(port, std::memory_order_relaxed); }
  std::uint32_t getAddress() const { return m_addr.load(std::memory_order_relaxed); }

  // The address, port and current stage (when there is one), then every
  // counted stage as "(nn/count/average/longest)  ", five to a line.
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;

  // Stage operations.
  void writeCatDescResponse() { enterState(0, "writing category description response"); }
  void writeCatListResponse() { enterState(1, "writing category list response"); }
  void readIpCategoryRequest() { enterState(2, "reading ip category request"); }
  void getCategoriesForIp() { enterState(3, "determining categories for ip address"); }
  void writeIpCategoryResponse() { enterState(4, "writing ip category response"); }
  void readLogRequest() { enterState(5, "reading log request"); }
  void dnsLookup() { enterState(6, "performing dns lookup"); }
  void dnsComplete() { enterState(7, "completed dns lookup", &m_timeinfo.dns); }
  void dnsError() { enterState(8, "exception occured in dns lookup", &m_timeinfo.dns); }
  void dns_e_Lookup() { enterState(9, "performing dns lookup on embedded URL", &m_timeinfo.dns_e_start); }
  void dns_e_Complete() { enterState(10, "completed dns lookup on embedded URL", &m_timeinfo.dns_e_stop); }
  void logRequest() { enterState(12, "logging request"); }
  // Stamped with the time given to setReadAt, when one was.
  void readDALTRequest() {
    const std::int64_t readAt = m_readAt;
    m_readAt = 0;
    enterStateAt(13, "reading DALT request", readAt != 0 ? readAt : NowMillis());
  }
  // A request handed on by the thread that read it: its reading stage, and
  // so its time, begins at `millis` (since the epoch), the wait included.
  void setReadAt(std::int64_t millis) { m_readAt = millis; }
  void errorDALTRequest() { enterState(14, "error occured while reading DALT request"); }
  void handleRequestOk() { enterState(15, "processed DALT request successful"); }
  void handleRequestError() { enterState(16, "error occured while handling DALT request"); }
  void writeServerStatusResponse() { enterState(17, "writing server status response"); }
  void writeServerStatusExResponse() { enterState(18, "writing extended server status response"); }
  void checkSpecialCases() { enterState(19, "checking special cases"); }
  void checkUser() { enterState(21, "checking username"); }
  void roleLookup() { enterState(22, "determining role id"); }
  void categoryLookup() { enterState(23, "determining category for the url", &m_timeinfo.category_start); }
  void addDynamicCats() { enterState(24, "adding dynamic categories"); }
  void keywordLookup() { enterState(25, "checking for keyword matches", &m_timeinfo.category_stop); }
  void getPolicy() { enterState(26, "finding policy cache entry for user/ip"); }
  void lookupPolicy() { enterState(27, "determining if the category is blocked"); }
  void creatingPolicy() { enterState(28, "creating policy cache entry for user/ip"); }
  void setDisposition() { enterState(29, "setting disposition"); }
  void blockPosts() { enterState(30, "blocking posts to specified categories"); }
  void checkPostConditions() { enterState(31, "checking post conditions"); }
  void createBlockRedirect() { enterState(32, "creating block redirect"); }
  void getPolicyDataReadLock() { enterState(33, "waiting for policy data lock"); }
  void getUserGroups() { enterState(34, "getting groups for user"); }
  void readUrlCatLookupRequest() { enterState(35, "reading url category lookup request"); }
  void writeUrlCatLookupResponse() { enterState(36, "writing url category lookup response"); }
  void readUrlLookupRequest() { enterState(37, "reading url lookup request"); }
  void writeUrlLookupResponse() { enterState(38, "writing url lookup response"); }
  void readPortLookupRequest() { enterState(39, "reading port lookup request"); }
  void writePortLookupResponse() { enterState(40, "writing port lookup response"); }
  void readUrlLookupOldRequest() { enterState(41, "reading url lookup old request"); }
  void writeUrlLookupOldResponse() { enterState(42, "writing url lookup old response"); }
  void writeUrlLookupCacheResponse() { enterState(43, "writing url lookup cache response"); }
  void enterLookup() { enterState(46, "entering lookup"); }
  void exitLookup() { enterState(47, "exiting lookup"); }
  void allowUrl() { enterState(48, "allowing url"); }
  void blockUrl() { enterState(49, "blocking url"); }
  void categoryLookupFilter() { enterState(51, "searching the filter list for url"); }
  void categoryLookupDatabase() { enterState(52, "searching the database for url"); }
  void categoryLookupRegex() { enterState(53, "searching for regex in url"); }
  void getQualifiedNameForUser() { enterState(54, "get qualified name for user"); }
  void categoryLookupRTU() { enterState(55, "searching RTU database for url/regex"); }
  void categoryLookupMTU() { enterState(56, "searching MTU data for dynamic categorization"); }
  void writeUrlCatResponseEx() { enterState(58, "writing url category request ex response"); }
  void creatingCloudAppPolicy() { enterState(59, "creating cloud app policy cache entry for user/ip"); }
  void catengineLookup() { enterState(60, "catengine agent lookup"); }
  void casbLookup() { enterState(61, "casb agent lookup"); }

  KxDALTStateText m_state;
  std::atomic<std::uint32_t> m_addr{0};
  std::atomic<std::uint16_t> m_port{0};
  int m_type = 0;
  KxDALTConnectionStats::timeinfo_t m_timeinfo;
  std::atomic<std::uint32_t> m_stateCount[kStateCount] = {};
  std::atomic<std::int64_t> m_stateTotalConsTime[kStateCount] = {};
  std::atomic<std::int64_t> m_stateMaxConsTime[kStateCount] = {};
  std::atomic<std::int64_t> m_lastStateEnterTime{0};
  std::atomic<int> m_lastStateIndex{-1};
  std::int64_t m_readAt = 0;  // the serving thread's own

 private:
  static std::int64_t NowMillis() { return kstr::Clock::NowMicros() / 1000; }
  void setTypeAt(int type, std::int64_t nowMillis);
  template <class T, class D>
  static void Bump(std::atomic<T>& value, D delta) {
    value.store(value.load(std::memory_order_relaxed) + static_cast<T>(delta), std::memory_order_relaxed);
  }
  void updateTimeStatAt(int index, std::int64_t now) {
    const int last = m_lastStateIndex.load(std::memory_order_relaxed);
    if (index != -1 && last >= 0 && last < kStateCount) {
      const std::int64_t elapsed = now - m_lastStateEnterTime.load(std::memory_order_relaxed);
      Bump(m_stateTotalConsTime[last], elapsed);
      if (elapsed > m_stateMaxConsTime[last].load(std::memory_order_relaxed)) {
        m_stateMaxConsTime[last].store(elapsed, std::memory_order_relaxed);
      }
      if (elapsed > m_timeinfo.longest_state_time) {
        m_timeinfo.longest_state_time = elapsed;
        m_timeinfo.longest_state = m_state.get();
      }
    }
    m_lastStateIndex.store(index, std::memory_order_relaxed);
    m_lastStateEnterTime.store(now, std::memory_order_relaxed);
  }
};

#endif
