/*
 * Builds state-server requests and reads the replies as binary records with a fixed field order.
 * KxStateServerRequest measures first, through KxStateServerRequestFits, and touches the output
 * only when that succeeds. The dynamic type of the record decides which extra fields are written
 * or expected, so the reader must be given the same kind of record as the reply describes. Reply
 * fields are held in locals and copied to the record after the size checks.
 */
#include "KxStateServerWire.h"

#include "KxBStream.h"
#include "KxStringDevice.h"

namespace {

constexpr long kMaxField = 32767;

template <class T>
T* As(KxStateAgent::StateInfoData& record) {
  return dynamic_cast<T*>(&record);
}

}  // namespace

bool KxStateServerRequestFits(const std::string& key, const KxStateAgent::StateInfoData& record,
                              KxStateAgent::eMsgMethodType method) {
  const auto* reauth = dynamic_cast<const KxStateAgent::ReauthenticationInfoData*>(&record);
  const long n = static_cast<long>(key.size() + record.m_msgString.size());
  const long m = reauth ? static_cast<long>(reauth->m_reauthName.size()) : 0;
  const long total = method == KxStateAgent::GET ? KxStateAgent::sGetHeaderMsgLength + n
                                                 : KxStateAgent::sSetHeaderMsgLength + record.m_dataSize + n;
  return n <= kMaxField && m <= kMaxField && total <= kMaxField && total >= 0;
}

bool KxStateServerRequest(std::string& bytes, const std::string& key, const KxStateAgent::StateInfoData& record,
                          KxStateAgent::eMsgMethodType method, std::uint32_t seqNum, std::time_t lifeTimeEnd) {
  if (!KxStateServerRequestFits(key, record, method)) return false;
  const std::string fullKey = key + record.m_msgString;
  const auto* reauth = dynamic_cast<const KxStateAgent::ReauthenticationInfoData*>(&record);
  const long n = static_cast<long>(fullKey.size());
  const long m = reauth ? static_cast<long>(reauth->m_reauthName.size()) : 0;
  const long total = method == KxStateAgent::GET ? KxStateAgent::sGetHeaderMsgLength + n
                                                 : KxStateAgent::sSetHeaderMsgLength + record.m_dataSize + n;
  const bool cancelKey = reauth && reauth->m_cancelKey != 0;

  KxStringDevice device(bytes);
  KxBStream out(device);
  // The casts to 16 bits cannot cut a length short, since the fit check has bounded total, n and m
  // by 32767.
  out << static_cast<std::int16_t>(total) << KxStateAgent::sProtocolVersion
      << static_cast<std::int16_t>(method) << seqNum;
  if (method == KxStateAgent::GET) {
    out << static_cast<std::int16_t>(n) << fullKey;
  } else {
    out << std::uint32_t{0} << static_cast<std::uint32_t>(lifeTimeEnd) << record.m_genCount
        << static_cast<std::int16_t>(n) << fullKey << record.m_dataSize << std::uint32_t{0}
        << static_cast<std::uint32_t>(record.m_sessionStartTime) << record.m_sessionDuration;
    if (const auto* quota = dynamic_cast<const KxStateAgent::QuotaInfoData*>(&record)) out << quota->m_timeUsed;
    if (reauth) out << static_cast<std::int16_t>(m) << reauth->m_reauthName;
    // A zero key means none and is left out; KxStateServerResponse likewise passes 0 to SetData
    // when the reply holds no key.
    if (cancelKey) out << reauth->m_cancelKey;
  }
  out.Flush();
  return true;
}

int KxStateServerResponse(KxBStream& in, KxStateAgent::StateInfoData& record, std::uint32_t seqNum,
                          int expectedType, const kstr::diag::KxLogger& logger) {
  std::int16_t total, version, type;
  std::uint32_t seq;
  std::uint16_t status;
  in >> total >> version;
  if (version != KxStateAgent::sProtocolVersion) return KxStateAgent::INCORRECT_VERSION;
  in >> type;
  if (type != KxStateAgent::GET_RESPONSE && type != KxStateAgent::SET_RESPONSE) return KxStateAgent::MSG_FORMAT_ERROR;
  in >> seq;
  if (seq != seqNum) return KxStateAgent::MSG_FORMAT_ERROR;
  in >> status;
  // When no GET reply is expected, or the status is not 0, reading ends here without touching any
  // record bytes.
  if (expectedType != KxStateAgent::GET_RESPONSE || status != 0) return status;
  // 18 is the 12 bytes up to the status (2+2+2+4+2) plus genCount (4) and dataSize (2).
  if (total < 18) return KxStateAgent::MSG_FORMAT_ERROR;

  std::uint32_t genCount, unused, start, duration;
  std::int16_t dataSize;
  in >> genCount >> dataSize >> unused >> start >> duration;
  auto sizeError = [&] {
    DIAG_LOG(logger, kstr::diag::LV_ERROR,
             "Error, incorrect record size in reading State Server Message - SeqNum=" << seqNum);
    return KxStateAgent::MSG_FORMAT_ERROR;
  };
  if (auto* quota = As<KxStateAgent::QuotaInfoData>(record)) {
    std::int16_t timeUsed;
    in >> timeUsed;
    // 14 is the 12 bytes of unused, start and duration plus the 2 of timeUsed.
    if (dataSize != 14) return sizeError();
    quota->m_timeUsed = timeUsed;
  } else if (auto* reauth = As<KxStateAgent::ReauthenticationInfoData>(record)) {
    std::int16_t m;
    in >> m;
    // With dataSize 27 and m 5, rest is 8 and a cancel key follows; with dataSize 19 it is 0 and
    // none does.
    const int rest = dataSize - 14 - m;
    if (m < 0 || (rest != 0 && rest != KxStateAgent::ReauthenticationInfoData::kCancelKeyBytes)) return sizeError();
    std::string name;
    in.ReadString(name, static_cast<std::size_t>(m));
    std::uint64_t cancelKey = 0;
    if (rest != 0) in >> cancelKey;
    // Comes after the last read, so a stream that throws midway leaves the record as it was.
    reauth->SetData(name, cancelKey);
  } else if (dataSize != 12) {
    return sizeError();
  }
  record.m_genCount = genCount;
  record.m_sessionStartTime = start;
  record.m_sessionDuration = duration;
  return KxStateAgent::STATE_NO_ERROR;
}
