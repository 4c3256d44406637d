#ifndef KXSTATEAGENT_H
#define KXSTATEAGENT_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "KxAgent.h"
#include "KxCriticalSection.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "KxStateServerConfigBase.h"
#include "KxUser.h"

class KxBasicConnection;
class KxBasicConnectionPool;

// Client of the state server that several filtering services share: reads
// (GET) and writes (SET) quota, continue, password-override and
// account-override records under text keys over pooled TCP connections.
//
// GetSet never throws a standard exception to its callers; it answers a
// status code. Each call makes at most two attempts; after both met an
// unreachable server, calls fail at once for "StateServerTimeBetweenRetries"
// seconds. The peer is trusted as configured: it is not authenticated.
//
// Threading: GetSet and the session checks run on many request threads at
// once; configCallback runs on the messaging framework's notice thread.
class KxStateAgent : public KxAgent, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxStateAgent)

  enum eMsgMethodType { GET = 1, SET = 2, GET_RESPONSE = 3, SET_RESPONSE = 4 };
  enum eStateStatusCodes {
    STATE_NO_ERROR = 0,
    NO_RECORD_PRESENT = 1,
    MSG_FORMAT_ERROR = 2,
    UNSUPPORTED_MSG_TYPE = 3,
    MSG_TIMED_OUT = 4,
    GEN_COUNT_OUT_OF_SYNC = 5,
    SERVER_INTERNAL_ERROR = 6,
    DATABASE_ERROR = 7,
    INCORRECT_VERSION = 8,
    NO_STATE_SERVER = 9,
    UNKNOWN_ERROR = 100,
    NOT_CONNECTED = 1024,
    NETWORK_TIMEOUT = 1025,
  };

  static const char* const sQuotaString;
  static const char* const sConfirmString;
  static const char* const sPasswordOverrideString;
  static const char* const sReauthenticateString;
  static constexpr std::int16_t sProtocolVersion = 3;
  static constexpr int sGetHeaderMsgLength = 12;
  static constexpr int sSetHeaderMsgLength = 26;
  static constexpr int sRtnMsgHeaderLength = 12;
  static constexpr int sToResponse = 2;

  // One state record; the kind decides the key suffix and the data part.
  class StateInfoData {
   public:
    virtual ~StateInfoData() = default;
    std::uint32_t m_genCount = 0;
    std::time_t m_sessionStartTime = 0;
    std::uint32_t m_sessionDuration = 0;
    std::int16_t m_dataSize;
    std::string m_msgString;

   protected:
    StateInfoData(std::int16_t dataSize, const char* suffix) : m_dataSize(dataSize), m_msgString(suffix) {}
  };
  class QuotaInfoData : public StateInfoData {
   public:
    QuotaInfoData() : StateInfoData(14, sQuotaString) {}
    std::int16_t m_timeUsed = 0;
  };
  class ConfirmInfoData : public StateInfoData {
   public:
    ConfirmInfoData() : StateInfoData(12, sConfirmString) {}
  };
  class PasswordOverrideInfoData : public StateInfoData {
   public:
    PasswordOverrideInfoData() : StateInfoData(12, sPasswordOverrideString) {}
  };
  // The override's cancel key, when not 0, travels as 8 more bytes after
  // the name (data size 14 + name + 8); a record without it (14 + name)
  // reads as key 0.
  class ReauthenticationInfoData : public StateInfoData {
   public:
    static constexpr int kCancelKeyBytes = 8;
    ReauthenticationInfoData() : StateInfoData(14, sReauthenticateString) {}
    // Name and key, with the data size they take on the wire.
    void SetData(const std::string& name, std::uint64_t cancelKey) {
      m_reauthName = name;
      m_cancelKey = cancelKey;
      m_dataSize = static_cast<std::int16_t>(14 + name.size() + (cancelKey != 0 ? kCancelKeyBytes : 0));
    }
    std::string m_reauthName;  // UTF-8
    std::uint64_t m_cancelKey = 0;  // set with SetData, so the data size agrees
  };

  // Registers with the configuration service and the diagnostics; makes the
  // connection pool (2 to 10 connections).
  KxStateAgent();
  ~KxStateAgent() override;
  KxStateAgent(const KxStateAgent&) = delete;
  KxStateAgent& operator=(const KxStateAgent&) = delete;

  // The published agent, or null.
  static KxStateAgent* itself() { return Slot(); }

  void setYourself() override;
  // Reads the configuration service once; a non-zero "StateServerPort" with
  // a location makes the ini file decide from then on.
  void init() override;
  void shutdown() override;

  // One GET or SET of `record` under `key` + the record's suffix.
  virtual int GetSet(const std::string& key, StateInfoData* record, eMsgMethodType method);

  virtual bool IsStateServerOn() const { return m_stateServerOn.load(std::memory_order_relaxed); }

  // Today 00:00:00 and the day after tomorrow 00:00:00, local time.
  static std::time_t ThisMorning();
  static std::time_t MaxLifeTime();

  // Session checks against the state server; false when it is off.
  virtual bool UserInQuota(const KxUser& user, const KxInetAddress& address, QuotaInfoData& out);
  virtual bool UserInConfirm(const KxUser& user, const KxInetAddress& address, ConfirmInfoData& out);
  // Brings the account-override user map and the state server into line;
  // true when an override was taken over from the server. A failing read
  // writes its error line once per episode: the next answered read ends it.
  virtual bool UserInReauth(KxUser& user, const KxInetAddress& address);

  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void configCallback(KxCallback*);

  // Steps of one exchange: the request (returns its sequence number) and the
  // response (returns a status).
  std::uint32_t CreateMessage(KxBasicConnection& connection, const std::string& key, StateInfoData* record,
                              eMsgMethodType method);
  int ReadResponseMessage(KxBasicConnection& connection, StateInfoData* record, std::uint32_t seqNum,
                          int expectedType);

  std::uint64_t GetNumGetRequests() const { return m_numGetRequests; }
  std::uint64_t GetNumSetRequests() const { return m_numSetRequests; }
  std::uint64_t GetNumGetRequestsErrors() const { return m_numGetRequestsErrors; }
  std::uint64_t GetNumSetRequestsErrors() const { return m_numSetRequestsErrors; }
  std::uint64_t GetReauthFromStateServer() const { return m_reauthFromStateServer; }

 private:
  template <class R>
  bool UserInSession(const KxUser& user, const KxInetAddress& address, R& out, const char* what);
  // Writes the request into `bytes`; false when the key does not fit.
  bool BuildRequest(std::string& bytes, const std::string& key, const StateInfoData& record,
                    eMsgMethodType method, std::uint32_t seqNum);

  KxCriticalSection m_lock;  // address, port and on/off while replaced or copied
  std::string m_stateAddress;
  std::uint16_t m_statePort = 0;
  std::atomic<bool> m_stateServerOn{false};
  std::atomic<bool> m_useQrmserverINI{false};
  std::atomic<bool> m_deleteActiveConnection{false};
  std::unique_ptr<KxBasicConnectionPool> m_pConnPool;
  KxMethodCallback<KxStateAgent> m_configCallback;
  std::atomic<std::uint64_t> m_numGetRequests{0}, m_numSetRequests{0};
  std::atomic<std::uint64_t> m_numGetRequestsErrors{0}, m_numSetRequestsErrors{0};
  std::atomic<std::uint64_t> m_reauthFromStateServer{0};
  // UserInReauth's reads fail since the last one was answered.
  std::atomic<bool> m_reauthFailing{false};
  KxSmartProxy<KxStateServerConfigBase> m_proxy;
  StateServerConfig_wt m_config;
  std::atomic<std::time_t> m_lastConnectFailure{0};
  kstr::diag::KxLogger m_logger;
  bool m_registeredCallback = false;

  static std::atomic<std::uint32_t> sSeqNumber;
};

#endif
