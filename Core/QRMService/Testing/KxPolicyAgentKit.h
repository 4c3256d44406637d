/*
 * Replaces the collaborators of a policy decision with scripted ones, so a test can fix each input
 * and look at the resulting disposition. KitPolicyAgent is the hub: its Make overrides build the
 * data, caches, protocol lookup and exception managers, and keep plain pointers so the test can
 * reach them afterwards. The caches hand out one policy for everybody, and that policy writes the
 * disposition. The category, role, keyword, state, cloud-application and quota agents stand apart
 * from it and are keyed by URL text or hold one answer for all users. State that changes while
 * requests run sits behind a mutex or in atomics; plain script maps do not.
 */
#ifndef KXPOLICYAGENTKIT_H
#define KXPOLICYAGENTKIT_H

// Test seams (tests and benchmarks only): recording neighbours of the
// policy agent's decision, and a policy agent whose init parts come from
// them. Scripts are set before requests run; the answers are then read
// from many threads without a lock of their own, except where noted.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "CASBAgent.h"
#include "Clock.h"
#include "CloudAppCache.h"
#include "CloudAppCacheEntry.h"
#include "CloudAppPolicy.h"
#include "KxBlockServerConfig.h"
#include "KxCategoryAgent.h"
#include "KxKeywordAgent.h"
#include "KxPasswordOverriders.h"
#include "KxPolicy.h"
#include "KxPolicyAgent.h"
#include "KxPolicyCache.h"
#include "KxPolicyExceptionManager.h"
#include "KxPolicyNeighbourKit.h"
#include "KxProtocolLookup.h"
#include "KxQuotaAgent.h"
#include "KxReferNoUrlPolicyExceptionManager.h"
#include "KxRoleAgent.h"
#include "KxStateAgent.h"
#include "KxUserAccountOverriders.h"

namespace kxtest {

// The category agent: scripted categories, flags, embedded URL and
// multi-term categories per unescaped URL text; createCategory from a
// table (std::runtime_error for an unknown number).
class KitCategoryAgent : public KxCategoryAgent {
 public:
  // What lookup and LookupMTU give for one URL. The defaults describe a URL with no categories and
  // no flags, so a test sets just the parts it needs.
  struct Answer {
    std::vector<KX_CATEGORY_NUMBER> numbers{};
    std::vector<std::uint16_t> reasons{};  // per number; 0 when short
    bool safeSearch = false;
    bool recommend = false;
    bool securityOverride = false;
    std::string embedded{};
    std::vector<KX_CATEGORY_NUMBER> mtu{};
  };
  // Fills the table so that common numbers work without a Define; any other number makes
  // createCategory throw until the test defines it.
  KitCategoryAgent() {
    for (KX_CATEGORY_NUMBER n : {100, 146, 151, 153, 200, 300, 1801}) Define(n, 65535);
  }
  void Define(KX_CATEGORY_NUMBER number, std::uint16_t reputation, std::uint16_t hierarchy = 0) {
    // Defining a number again replaces its entry. Answers hold numbers, not categories, so the new
    // entry also applies to URLs scripted earlier.
    m_table[number] = cKXCategory(number, 0, nullptr, hierarchy, reputation);
  }
  // After this, a scripted URL that still names the number makes lookup throw, which is a way to
  // test that failure.
  void Undefine(KX_CATEGORY_NUMBER number) { m_table.erase(number); }
  void Script(const std::string& url, Answer answer) { m_answers[url] = std::move(answer); }
  int Lookups() const { return m_lookups.load(); }

  // Adds to what the caller passes in and does not reset it: categories are appended and an
  // unscripted URL leaves all outputs alone. The call is counted in either case.
  void lookup(KxUrl& url, Categories_t& categories, KxUrl& embedded, bool& isSafeSearch, bool& isRecommend,
              bool& isSecurityOverride, KX_ROLE_ID, KxDALTConnection*) override {
    ++m_lookups;
    auto it = m_answers.find(url.getUnescapedUrl());
    if (it == m_answers.end()) return;
    const Answer& a = it->second;
    for (std::size_t i = 0; i < a.numbers.size(); ++i) {
      // Reasons pair up with numbers by position and run out as 0: numbers {100, 151} with reasons
      // {7} give 100 with reason 7 and 151 with reason 0.
      categories.push_back(createCategory(a.numbers[i], i < a.reasons.size() ? a.reasons[i] : 0));
    }
    // Or-ed with the incoming value, so a flag that is already true stays true even when the
    // answer has it false.
    isSafeSearch = isSafeSearch || a.safeSearch;
    isRecommend = isRecommend || a.recommend;
    isSecurityOverride = isSecurityOverride || a.securityOverride;
    // An empty text means no embedded URL, and the caller's object is then not touched.
    if (!a.embedded.empty()) embedded.setUrl(a.embedded);
  }
  // Works on a copy of the table entry, so the reason set for one URL does not leak into the next
  // category made from the same number.
  cKXCategory createCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason) override {
    auto it = m_table.find(number);
    if (it == m_table.end()) throw std::runtime_error("the requested category number does not exist");
    cKXCategory c(it->second);
    c.setReason(reason);
    return c;
  }
  // Reads the same answers as lookup but just the mtu list, and gives each category the reason 10.
  // Returns false, with nothing appended, for an unscripted URL or an empty list. Does not add to
  // the count that Lookups reports.
  bool LookupMTU(const KxUrl& url, Categories_t& categories) override {
    auto it = m_answers.find(url.getUnescapedUrl());
    if (it == m_answers.end() || it->second.mtu.empty()) return false;
    for (KX_CATEGORY_NUMBER n : it->second.mtu) categories.push_back(createCategory(n, 10));
    return true;
  }

 private:
  std::map<KX_CATEGORY_NUMBER, cKXCategory> m_table;
  std::map<std::string, Answer> m_answers;
  // Atomic because requests on several threads count at once; the maps above have no such
  // protection and must not change meanwhile.
  std::atomic<int> m_lookups{0};
};

// The role agent: one role for everybody; counts its calls.
class KitRoleAgent : public KxRoleAgent {
 public:
  // Ignores address and user. The method is const, which is why the counter is mutable.
  KX_ROLE_ID lookup(const KxInetAddress&, const KxUser&) const override {
    ++m_calls;
    return m_role;
  }
  void SetRole(KX_ROLE_ID role) { m_role = role; }
  int Calls() const { return m_calls.load(); }

 private:
  KX_ROLE_ID m_role = 0;
  mutable std::atomic<int> m_calls{0};
};

// The keyword agent: matches per unescaped URL text.
class KitKeywordAgent : public KxKeywordAgent {
 public:
  // Builds the expression once, when scripting, so a bad pattern shows up here and not in the
  // middle of a request. Several categories can be scripted for one URL; a key that compares equal
  // to an earlier one replaces its pattern.
  void Script(const std::string& url, KX_CATEGORY_NUMBER number, const std::string& pattern) {
    cKXCategory c(number, 0, nullptr, 0, 65535);
    c.setReason(8);
    m_answers[url][c] = std::make_shared<const KxRegEx>(pattern, true, false);
  }
  // Looks the URL up as text and does not run the pattern against it, so the test alone decides
  // what matches. Entries are merged into result.
  int matchKeywords(const std::string& url, KX_ROLE_ID, std::map<cKXCategory, KxRegExRef>& result) const override {
    auto it = m_answers.find(url);
    if (it == m_answers.end()) return 0;
    // insert keeps an entry the caller already has under an equal key. The number returned is the
    // size of the merged map, including entries that were there before.
    result.insert(it->second.begin(), it->second.end());
    return static_cast<int>(result.size());
  }

 private:
  std::map<std::string, std::map<cKXCategory, KxRegExRef>> m_answers;
};

// The state agent: on or off; GET answers from a record store (status 1
// when absent) unless a status is scripted for the next calls; SET stores
// unless scripted; UserInQuota / UserInConfirm / UserInReauth answer as
// set. Calls are counted. Guarded: sessions run on several threads.
struct KitStateRecord {
  std::time_t start = 0;
  std::uint32_t duration = 0;
  std::int16_t timeUsed = 0;
  std::string name;
  std::uint64_t cancelKey = 0;
};

// Keeps two independent sources of answers. GetSet works on the scripts and the record store,
// while UserInQuota and UserInConfirm give the values from SetInQuota and SetInConfirm and do not
// consult the store.
class KitStateAgent : public RecordingStateAgent {
 public:
  typedef KitStateRecord Record;
  void SetOn(bool on) { m_on = on; }
  // Runs before every re-authentication check (a server that cancels).
  std::function<void()> m_onReauth;
  bool UserInReauth(KxUser& user, const KxInetAddress& address) override {
    // Called without m_kitMutex held, so the hook may itself use Store, ScriptGets or the other
    // locking methods without a deadlock.
    if (m_onReauth) m_onReauth();
    return RecordingStateAgent::UserInReauth(user, address);
  }
  bool IsStateServerOn() const override { return m_on; }
  // The key and kind are joined in the same way as in GetSet, where the kind is the record's
  // m_msgString. A stored record is found by a GET only if kind equals that text.
  void Store(const std::string& key, const std::string& kind, const Record& r) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_records[key + kind] = r;
  }
  // Reads the store directly: it uses up no scripted status and is not counted. When nothing is
  // stored, r keeps its old contents.
  bool Find(const std::string& key, const std::string& kind, Record& r) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    auto it = m_records.find(key + kind);
    if (it == m_records.end()) return false;
    r = it->second;
    return true;
  }
  // Statuses answered by the next GETs / SETs, in order.
  void ScriptGets(std::vector<int> statuses) {
    // Replaces statuses that were not yet used; it does not append to them.
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_gets = std::move(statuses);
  }
  void ScriptSets(std::vector<int> statuses) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_sets = std::move(statuses);
  }
  // Counts and records the call, then applies the script, then the store. A scripted GET status is
  // returned as it is, with the record not filled, even for STATE_NO_ERROR. A scripted SET status
  // stops the write unless it is STATE_NO_ERROR. With ScriptSets({STATE_NO_ERROR,
  // NO_RECORD_PRESENT}) the first SET stores, the second stores nothing and the third stores
  // again, as the script is used up.
  int GetSet(const std::string& key, StateInfoData* record, eMsgMethodType method) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    std::vector<int>& script = method == GET ? m_gets : m_sets;
    (method == GET ? m_getCount : m_setCount)++;
    // Noted before the script can end the call, so Keys also lists calls that were answered with a
    // failure.
    m_keys.push_back(key + record->m_msgString);
    if (!script.empty()) {
      const int status = script.front();
      // Each status serves one call; once the list is empty the store answers again.
      script.erase(script.begin());
      if (status != STATE_NO_ERROR || method == GET) return status;
    }
    const std::string id = key + record->m_msgString;
    if (method == SET) {
      Record r;
      r.start = record->m_sessionStartTime;
      r.duration = record->m_sessionDuration;
      // The record arrives as its base type, so the cast finds out which kind it is. Kinds without
      // a used time keep the default 0 in the store.
      if (auto* q = dynamic_cast<QuotaInfoData*>(record)) r.timeUsed = q->m_timeUsed;
      if (auto* a = dynamic_cast<ReauthenticationInfoData*>(record)) {
        r.name = a->m_reauthName;
        r.cancelKey = a->m_cancelKey;
      }
      // Overwrites an earlier record under the same key and kind, so the store holds the latest
      // SET.
      m_records[id] = r;
      return STATE_NO_ERROR;
    }
    auto it = m_records.find(id);
    // The caller's record is left as passed in when the store has no entry.
    if (it == m_records.end()) return NO_RECORD_PRESENT;
    record->m_sessionStartTime = it->second.start;
    record->m_sessionDuration = it->second.duration;
    if (auto* q = dynamic_cast<QuotaInfoData*>(record)) q->m_timeUsed = it->second.timeUsed;
    return STATE_NO_ERROR;
  }
  // Answer and record are set under one lock, so a session on another thread cannot see the new
  // answer with the old times.
  void SetInQuota(bool answer, const Record& r = Record()) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_inQuota = answer;
    m_quotaRecord = r;
  }
  void SetInConfirm(bool answer, const Record& r = Record()) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_inConfirm = answer;
    m_confirmRecord = r;
  }
  // Fills out whatever the answer is, so a test can return false together with the times of a
  // session that has ended.
  bool UserInQuota(const KxUser&, const KxInetAddress&, QuotaInfoData& out) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    ++m_quotaCalls;
    out.m_sessionStartTime = m_quotaRecord.start;
    out.m_sessionDuration = m_quotaRecord.duration;
    out.m_timeUsed = m_quotaRecord.timeUsed;
    return m_inQuota;
  }
  bool UserInConfirm(const KxUser&, const KxInetAddress&, ConfirmInfoData& out) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    ++m_confirmCalls;
    out.m_sessionStartTime = m_confirmRecord.start;
    out.m_sessionDuration = m_confirmRecord.duration;
    return m_inConfirm;
  }
  // Includes GETs that were answered from the script, not just those that reached the store.
  int Gets() {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_getCount;
  }
  int Sets() {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_setCount;
  }
  std::vector<std::string> Keys() {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_keys;
  }
  int QuotaCalls() {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_quotaCalls;
  }

 private:
  // Read by IsStateServerOn without the mutex, hence atomic. Off until a test calls SetOn.
  std::atomic<bool> m_on{false};
  std::mutex m_kitMutex;
  std::map<std::string, Record> m_records;
  std::vector<int> m_gets, m_sets;
  std::vector<std::string> m_keys;
  int m_getCount = 0, m_setCount = 0, m_quotaCalls = 0, m_confirmCalls = 0;
  bool m_inQuota = false, m_inConfirm = false;
  Record m_quotaRecord, m_confirmRecord;
};

// The cloud-application agent client: the two switches; per URL text an
// application (id 0 and sanctioned: the sanctioned-only answer); a result
// code for every call. Counts its requests.
class KitCasbAgent : public CASBAgent {
 public:
  // The defaults, id 0 and not sanctioned, are also what an unscripted URL gets.
  struct App {
    std::int32_t id = 0;
    std::string name;
    std::int16_t typeId = 0;
    std::string typeName;
    std::int16_t risk = 0;
    bool sanctioned = false;
  };
  void SetSwitches(bool conditional, bool ignorePrivate) {
    m_conditional = conditional;
    m_ignorePrivate = ignorePrivate;
  }
  // A nonzero code makes both lookups return it and leave the dispositions alone; 0 lets them fill
  // in the scripted application.
  void SetResult(int code) { m_result = code; }
  void Script(const std::string& url, const App& app) { m_apps[url] = app; }
  int Requests() const { return m_requests.load(); }
  bool ConditionalLookupEnabled() const override { return m_conditional; }
  bool IgnorePrivateIPAddressEnabled() const override { return m_ignorePrivate; }
  int Lookup(const std::string& url, const std::string&, KxDisposition& disp, bool) override {
    // Counted before the result is looked at, so requests that are made to fail are included.
    ++m_requests;
    if (m_result == 0) Fill(url, disp);
    return m_result;
  }
  // One request answers for two URLs, each with its own disposition and its own entry in the
  // script. It adds 1 to the count, not 2, so a test can tell it from two separate lookups.
  int LookupWithEmbeddedUrl(const std::string& url, const std::string&, KxDisposition& disp,
                            const std::string& embeddedUrl, const std::string&, KxDisposition& embeddedDisp,
                            bool) override {
    ++m_requests;
    if (m_result == 0) {
      Fill(url, disp);
      Fill(embeddedUrl, embeddedDisp);
    }
    return m_result;
  }

 private:
  // Writes all six fields even for an unscripted URL, so application data from an earlier lookup
  // in the same disposition is replaced by the defaults.
  void Fill(const std::string& url, KxDisposition& disp) const {
    auto it = m_apps.find(url);
    const App app = it == m_apps.end() ? App() : it->second;
    disp.m_cloudAppId = app.id;
    disp.m_cloudAppName = app.name;
    disp.m_cloudAppTypeId = app.typeId;
    disp.m_cloudAppTypeName = app.typeName;
    disp.m_cloudAppRiskLevel = app.risk;
    disp.m_cloudAppIsSanctionedApp = app.sanctioned;
  }
  bool m_conditional = false;
  bool m_ignorePrivate = false;
  int m_result = 0;
  std::map<std::string, App> m_apps;
  std::atomic<int> m_requests{0};
};

// The quota agent: time used and available as set.
class KitQuotaAgent : public KxQuotaAgent {
 public:
  KitQuotaAgent() : KxQuotaAgent(true) {}
  // Available and used time are independent and shared by all users. After m_available = 10 and
  // setQuotaTimeUsed with 4, the available time is still 10; a test that wants 6 must set it.
  short getQuotaTimeAvailable(const KxUser&, const KxInetAddress&) override { return m_available; }
  short getQuotaTimeUsed(const KxUser&, const KxInetAddress&) override { return m_used; }
  void setQuotaTimeUsed(const KxUser&, const KxInetAddress&, short minutes) override { m_used = minutes; }
  std::atomic<short> m_available{0};
  std::atomic<short> m_used{0};
};

// An HTTP policy whose answer is a function of the categories (by default
// every request passes with 1026).
class KitPolicy : public KxPolicy {
 public:
  // The period is null when the policy is asked through the Lookup without one, so a rule that
  // uses it must check first.
  typedef std::function<void(const std::vector<cKXCategory>&, const KxTimePeriod*, KxDisposition&)> Rule;
  explicit KitPolicy(const KxWString& name, Rule rule = Rule()) : m_rule(std::move(rule)) { SetName(name); }
  void Lookup(const std::vector<cKXCategory>& categories, const KxTimePeriod& period, const KxUrl&,
              KxDisposition& disp) const override {
    // Both overloads end in Apply; the pointer to the period is valid just for the duration of the
    // call, so a rule must not keep it.
    Apply(categories, &period, disp);
  }
  void Lookup(const std::vector<cKXCategory>& categories, const KxUrl&, KxDisposition& disp) const override {
    Apply(categories, nullptr, disp);
  }
  // A rule that blocks the given category with a blocking mode, else permits.
  static Rule Blocks(KX_CATEGORY_NUMBER number, KxPolicyDefs::KxBlockingMode mode = KxPolicyDefs::BLOCK,
                     KxDisposition::eDisposition code = KxDisposition::CATEGORY_BLOCKED) {
    // Captures by value because the rule outlives this call: it is kept in the policy and run
    // later. Blocks(151) given categories 100 and 151 blocks with the chosen mode and code; given
    // 100 alone, or no categories, it permits.
    return [=](const std::vector<cKXCategory>& cats, const KxTimePeriod*, KxDisposition& d) {
      bool hit = false;
      for (const cKXCategory& c : cats) hit = hit || c.getNumber() == number;
      // All three fields are set in both outcomes, so a disposition that was used before does not
      // carry an old block into a permitted answer.
      d.m_blockRequest = hit;
      d.m_loggingDisposition = hit ? code : KxDisposition::CATEGORY_NOT_BLOCKED;
      d.m_blockResponse.SetBlockingMode(hit ? mode : KxPolicyDefs::PERMIT);
    };
  }

 private:
  void Apply(const std::vector<cKXCategory>& categories, const KxTimePeriod* period, KxDisposition& disp) const {
    // An empty std::function would throw when called, so a policy made without a rule takes the
    // permitting default below. That default does not touch m_blockResponse.
    if (m_rule) {
      m_rule(categories, period, disp);
      return;
    }
    disp.m_blockRequest = false;
    disp.m_loggingDisposition = KxDisposition::CATEGORY_NOT_BLOCKED;
  }
  Rule m_rule;
};

// A cloud-application policy whose current slot answers a fixed blocking
// mode (0: the empty slot, which leaves the disposition).
class KitCloudPolicy : public CloudAppPolicy {
 public:
  // The mode and hasRules are independent, so a policy can report dispositions while its current
  // slot is empty: mode 0 with hasRules true.
  KitCloudPolicy(const KxWString& name, int mode, bool hasRules = true)
      : CloudAppPolicy(name), m_mode(mode), m_hasRules(hasRules) {}
  void Lookup(KxDisposition& disp) const override {
    // Sets the blocking mode and nothing else; the block flag and logging code stay as the earlier
    // steps left them.
    if (m_mode) disp.m_blockResponse.SetBlockingMode(static_cast<KxPolicyDefs::KxBlockingMode>(m_mode));
  }
  bool HasDispositions() const override { return m_hasRules; }

 private:
  int m_mode;
  bool m_hasRules;
};

// The HTTP policy cache: one prepared entry for everybody, its session
// times settable; the session calls are recorded and write the entry.
class KitPolicyCache : public KxPolicyCache {
 public:
  // Starts with a permitting KitPolicy, so GetPolicy has a policy to return before the test sets
  // one.
  KitPolicyCache(KxPolicySetData& data, KxTimer& timer) : KxPolicyCache(data, timer) {
    m_entry.SetPolicy(KxPolicy::policyRef_t(new KitPolicy(L"Default")));
  }
  // The pointer is wrapped in a new policyRef_t, so pass a policy fresh from new, as the
  // constructor does, and leave its release to the reference. Session times already in the entry
  // are not reset here.
  void SetPolicy(KxPolicy* policy) {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_entry.SetPolicy(KxPolicy::policyRef_t(policy));
  }
  KxPolicyCacheEntry& Entry() { return m_entry; }  // before requests run
  // Returns the entry by value, copied under the lock, so session calls on other threads cannot
  // change it while the caller reads it. A later session call shows up in the next GetPolicy.
  KxPolicyCacheEntry GetPolicy(const KxUser&, const KxInetAddress&, KxDALTConnection*) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_entry;
  }
  // Records the timeout as passed in, before a 0 is resolved, so a test can tell whether the
  // caller supplied one. The return value is m_continueTime in both cases, not the time left.
  unsigned long UserContinued(const KxUser& user, const KxInetAddress&, std::time_t timeout) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_calls.push_back("UserContinued " + makeString(user.getPath()) + " " + std::to_string(timeout));
    // A timeout of 0 means start from now: at time 1000 with m_continueTime 60 the entry ends at
    // 1060. Other values are taken as an absolute end time.
    m_entry.SetContinueTimeout(timeout ? timeout : kstr::Clock::Time() + static_cast<std::time_t>(m_continueTime));
    return m_continueTime;
  }
  void UserPassworded(const KxUser& user, const KxInetAddress&, std::time_t timeout) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_calls.push_back("UserPassworded " + makeString(user.getPath()) + " " + std::to_string(timeout));
    m_entry.SetPasswordOverrideTimeout(timeout);
  }
  // Gets a start and a length where the other session calls get an end time, so the end is worked
  // out here: start 1000 and duration 900 give 1900.
  void UserOverrodeAccount(const KxUser& user, const KxInetAddress&, std::time_t start,
                           std::uint32_t duration) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_calls.push_back("UserOverrodeAccount " + makeString(user.getPath()) + " " + std::to_string(start) + " " +
                      std::to_string(duration));
    m_entry.SetUserAccountOverrideTimeout(start + static_cast<std::time_t>(duration));
  }
  void UserQuotaed(const KxUser& user, const KxInetAddress&, std::time_t timeout) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_calls.push_back("UserQuotaed " + makeString(user.getPath()) + " " + std::to_string(timeout));
    m_entry.SetQuotaTimeout(timeout);
  }
  bool UserInQuotaSession(const KxUser&, const KxInetAddress&) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    // The end itself is outside the session: with a timeout of 1000, time 999 is still in it and
    // time 1000 is not.
    return kstr::Clock::Time() < m_entry.GetQuotaTimeout();
  }
  std::time_t GetUsersLastQuotaSessionTimeout(const KxUser&, const KxInetAddress&) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_entry.GetQuotaTimeout();
  }
  // Recorded just for Calls; the entry does not change, so a block has no effect on later
  // GetPolicy answers.
  void UserBlocked(const KxUser& user, const KxInetAddress&, std::time_t timeout) override {
    std::lock_guard<std::mutex> g(m_kitMutex);
    m_calls.push_back("UserBlocked " + makeString(user.getPath()) + " " + std::to_string(timeout));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_kitMutex);
    return m_calls;
  }
  // Public and not guarded against outside writes, so set it before requests run.
  unsigned long m_continueTime = 60;

 private:
  std::mutex m_kitMutex;
  KxPolicyCacheEntry m_entry;
  std::vector<std::string> m_calls;
};

// The cloud-application cache: one policy for everybody.
class KitCloudAppCache : public CloudAppCache {
 public:
  // The first policy has mode 0 and no rules, so cloud applications have no influence on a
  // decision until SetPolicy is called.
  KitCloudAppCache(KxPolicySetData& data, KxTimer& timer)
      : CloudAppCache(data, timer), m_policy(new KitCloudPolicy(L"Cloud", 0, false)) {}
  // Wraps the pointer in a reference in the same way as the HTTP policy cache, but without a lock:
  // call it before requests run.
  void SetPolicy(CloudAppPolicy* policy) { m_policy = CloudAppPolicyRef_t(policy); }
  // Builds a new entry on each call, so what a caller does to its entry's own fields does not
  // reach the next caller; the policy behind it is the same one.
  CloudAppCacheEntry GetPolicy(const KxUser&, const KxInetAddress&, KxDALTConnection*) override {
    CloudAppCacheEntry entry;
    entry.SetPolicy(m_policy);
    return entry;
  }

 private:
  CloudAppPolicyRef_t m_policy;
};

// The protocol lookup: answers scripted results in turn (the last one
// repeats), counts its calls.
class KitProtocolLookup : public KxProtocolLookup {
 public:
  using KxProtocolLookup::KxProtocolLookup;
  // Does not reset the call count. Answers scripted after three calls start at index 3, not 0, so
  // script before the first call.
  void Script(std::vector<std::pair<LookupResult, KxProtocolResult>> answers) { m_answers = std::move(answers); }
  LookupResult ProtocolLookup(KxInt16, int, const KxInetAddress&, const KxInetAddress&, KxUser&, KxDALTConnection*,
                              KxProtocolResult& result, const KxTimePeriod*) override {
    // The atomic increment gives each call its own index, so two threads do not take the same
    // turn.
    const int n = m_calls++;
    // Without a script the result is left as the caller prepared it.
    if (m_answers.empty()) return LOOKUP_OK;
    // The index is capped at the last answer: with two answers, calls 0, 1, 2 and 3 get answers 0,
    // 1, 1 and 1. The empty case must be handled first, since size() - 1 would wrap around.
    const auto& a = m_answers[std::min<std::size_t>(n, m_answers.size() - 1)];
    result = a.second;
    return a.first;
  }
  int Calls() const { return m_calls.load(); }

 private:
  std::vector<std::pair<LookupResult, KxProtocolResult>> m_answers;
  std::atomic<int> m_calls{0};
};

// An exception manager answering as scripted: `matches` fills the
// disposition (block flag, code, name); `securityOverride` marks a
// permitting exception with security override, passed over (flag set,
// false) when security categories were found.
struct KitExceptionScript {
  bool matches = false;
  bool block = false;
  KxDisposition::eDisposition code = KxDisposition::PERMITTED_BY_POLICY_EXCEPTION;
  std::string name;
  bool securityOverride = false;
  // Returns true when the exception decides the request. The two false cases differ: no match
  // leaves all outputs alone, while a passed-over exception sets the override flag and leaves the
  // disposition alone.
  bool Apply(bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp) const {
    if (!matches) return false;
    // Holds just for permitting exceptions. With matches, securityOverride and foundSecurityCats
    // set, block = false gives false and the flag; block = true still blocks and returns true.
    if (securityOverride && !block && foundSecurityCats) {
      isSecurityOverride = true;
      return false;
    }
    disp.m_blockRequest = block;
    disp.m_loggingDisposition = code;
    disp.m_policyDetail = name;
    return true;
  }
};

// Ignores user, address, role and URLs, so m_script decides for every request. init does nothing,
// which leaves the script as the one source of answers.
class KitExceptionManager : public KxPolicyExceptionManager {
 public:
  void init() override {}
  bool Lookup(const KxUser&, const KxInetAddress&, KX_ROLE_ID, const KxUrl&, const KxUrl&, const KxUrl&,
              bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp) const override {
    return m_script.Apply(foundSecurityCats, isSecurityOverride, disp);
  }
  KitExceptionScript m_script;
};

// Holds its own m_script, apart from that of KitExceptionManager, so a test can make one of the
// two managers match and the other not.
class KitReferManager : public KxReferNoUrlPolicyExceptionManager {
 public:
  void init() override {}
  bool Lookup(const KxUser&, const KxInetAddress&, KX_ROLE_ID, const KxUrl&, bool foundSecurityCats,
              bool& isSecurityOverride, KxDisposition& disp) const override {
    return m_script.Apply(foundSecurityCats, isSecurityOverride, disp);
  }
  KitExceptionScript m_script;
};

// Password overriders: enabled or not for everybody, one password.
class KitPasswordOverriders : public KxPasswordOverriders {
 public:
  KitPasswordOverriders() : KxPasswordOverriders(NoLoad{}) {}
  bool IsOverrideEnabled(const KxInetAddress&, const KxUser&) override { return m_enabled; }
  // The text must equal the password exactly, including case. While overriding is disabled even
  // the right password is refused.
  bool AttemptPasswordOverride(const KxInetAddress&, const KxUser&, const KxUTF8String& entered) override {
    return m_enabled && std::string(entered.c_str()) == m_password;
  }
  std::uint64_t GetOverriderTimeout() override { return m_timeout; }
  std::atomic<bool> m_enabled{false};
  std::string m_password = "open";
  std::uint64_t m_timeout = 600;
};

// Account overriders: allowed or not for everybody, with one timeout.
class KitAccountOverriders : public KxUserAccountOverriders {
 public:
  KitAccountOverriders() : KxUserAccountOverriders(false, false) {}
  // Writes timeout in both cases, so a caller that reads it after false finds 0 and not a stale
  // value.
  bool IsOverrideEnabled(const KxInetAddress&, const KxUser&, KxUInt32& timeout) override {
    timeout = m_enabled ? m_timeout : 0;
    return m_enabled;
  }
  std::atomic<bool> m_enabled{false};
  KxUInt32 m_timeout = 900;
};

// A policy agent whose init parts are the kit's; the kit parts stay
// reachable for scripting. Its own overriders are the kit's too.
class KitPolicyAgent : public KxPolicyAgent {
 public:
  // Takes ownership of `tunneledMap` (null: none).
  explicit KitPolicyAgent(KxTunneledMap* tunneledMap = nullptr)
      : KxPolicyAgent(tunneledMap, new KitPasswordOverriders, new KitAccountOverriders, nullptr, nullptr) {}
  // This accessor and the five below it follow pointers that stay null until the matching Make
  // method has run, so the agent must have built its parts before a test uses them.
  TestPolicySetData& Data() { return *m_kitData; }
  KitPolicyCache& Cache() { return *m_kitCache; }
  KitCloudAppCache& CloudCache() { return *m_kitCloudCache; }
  KitProtocolLookup& Protocols() { return *m_kitProtocols; }
  KitExceptionManager& Exceptions() { return *m_kitExceptions; }
  KitReferManager& ReferExceptions() { return *m_kitRefer; }
  // Usable right after construction, unlike the parts above. The unchecked cast relies on the
  // constructor having installed the kit's type; it would be invalid if other overriders took
  // their place.
  KitPasswordOverriders& Passwords() { return static_cast<KitPasswordOverriders&>(*GetPasswordOverriders()); }
  KitAccountOverriders& Accounts() { return static_cast<KitAccountOverriders&>(*GetUserAccountOverriders()); }

 protected:
  // The pointer is kept before ownership passes to the caller through the base type. It does not
  // keep the object alive, so Data() is valid just as long as the agent holds on to it. The other
  // Make methods work the same way.
  std::unique_ptr<KxPolicySetData> MakePolicySetData() override {
    auto data = std::make_unique<TestPolicySetData>();
    m_kitData = data.get();
    return data;
  }
  std::unique_ptr<KxPolicyCache> MakePolicyCache(KxPolicySetData& data, KxTimer& timer) override {
    auto cache = std::make_unique<KitPolicyCache>(data, timer);
    m_kitCache = cache.get();
    return cache;
  }
  std::unique_ptr<CloudAppCache> MakeCloudAppCache(KxPolicySetData& data, KxTimer& timer) override {
    auto cache = std::make_unique<KitCloudAppCache>(data, timer);
    m_kitCloudCache = cache.get();
    return cache;
  }
  // Returns null, so the agent gets no block server configuration from the kit.
  std::unique_ptr<KxBlockServerConfig> MakeBlockServerConfig() override { return nullptr; }
  std::unique_ptr<KxProtocolLookup> MakeProtocolLookup(KxPolicySetData& data, KxTimer& timer) override {
    auto lookup = std::make_unique<KitProtocolLookup>(data, timer);
    m_kitProtocols = lookup.get();
    return lookup;
  }
  std::unique_ptr<KxPolicyExceptionManager> MakePolicyExceptionManager() override {
    auto manager = std::make_unique<KitExceptionManager>();
    m_kitExceptions = manager.get();
    return manager;
  }
  std::unique_ptr<KxReferNoUrlPolicyExceptionManager> MakeReferNoUrlPolicyExceptionManager() override {
    auto manager = std::make_unique<KitReferManager>();
    m_kitRefer = manager.get();
    return manager;
  }

 private:
  // None of these pointers own anything. If a Make method runs again, its pointer moves to the
  // newest object, and references a test took earlier still mean the old one.
  TestPolicySetData* m_kitData = nullptr;
  KitPolicyCache* m_kitCache = nullptr;
  KitCloudAppCache* m_kitCloudCache = nullptr;
  KitProtocolLookup* m_kitProtocols = nullptr;
  KitExceptionManager* m_kitExceptions = nullptr;
  KitReferManager* m_kitRefer = nullptr;
};

}  // namespace kxtest

#endif
