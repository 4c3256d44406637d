/*
 * Turns a log request into one length-prefixed record. The body is built in a per-thread buffer
 * first, because the header in front of it holds the total length and the extended-record count,
 * both known only once the body is complete. A dynamic request supplies its own fields and gets
 * extended records attached on the way; an ordinary one fills the same positions with zeros, empty
 * strings or converted values. The caller's stream is touched only after the size check, header
 * first.
 */
#include "KxVersion6Sender.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "KxBStream.h"
#include "KxDALTRequest.h"
#include "KxDynamicLogRequest.h"
#include "KxExtendedBlockLog.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxExtendedLoginNameLog.h"
#include "KxExtendedRefererUrlLog.h"
#include "KxIString.h"
#include "KxLogAgent.h"
#include "KxLogRecordSizeException.h"
#include "KxLogString.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxSandBoxLogRequest.h"
#include "KxStringDevice.h"
#include "KxUserPathCache.h"
#include "Mutex.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;

KxCriticalSection KxVersion6Sender::m_lock;

namespace {

// The length field has 16 bits, so a longer record would wrap and a reader would lose its place in
// the stream.
constexpr std::size_t kMaxRecord = 65535;
// Version and length take two bytes each. The other two are the log sources and the record count,
// or one 16-bit zero for an ordinary request.
constexpr std::size_t kHeaderBytes = 6;

// Field 18 of an ordinary request: seconds × 1000.0 truncated through a
// signed 64-bit value (saturated outside its range), low 32 bits.
std::uint32_t OrdinaryDurationMs(std::int64_t seconds) {
  const double ms = static_cast<double>(seconds) * 1000.0;
  // 2^63 is exact as a double, while the largest int64 is not. Hence ">=" here but "<" for the
  // lower bound, as -2^63 itself still fits. A cast from outside this range would be undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  std::int64_t whole;
  if (ms >= kTwo63) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (ms < -kTwo63) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(ms);
  }
  // Keeps the low 32 bits: 5,000,000 seconds are 5,000,000,000 ms and go out as 705,032,704.
  return static_cast<std::uint32_t>(whole);
}

// Without a role agent the name is empty, so a role-scoped policy name then begins with its "**".
std::string RoleName(unsigned int role) {
  const KxRoleAgent* agent = KxRoleAgent::itself();
  return agent ? makeString(agent->GetRoleName(role)) : std::string();
}

// A record's body, built per thread: the text and the stream's buffer keep
// their storage from record to record. A record that fails half-written
// drops the stream, so nothing of it reaches the next.
struct BodyBuilder {
  std::string text;
  // Writes into text, and out is built on device, so the order of these members matters: the
  // stream is destroyed before what it writes to.
  KxStringDevice device{text};
  std::optional<KxBStream> out;

  KxBStream& Begin() {
    // Clearing the text is enough for a reused stream: a finished record has been flushed, and an
    // unfinished one has dropped its stream.
    text.clear();
    if (!out) out.emplace(device);
    return *out;
  }
};

// Acts on every way out of send, an exception included. Unless done was set, the stream is dropped
// and Begin makes a new one for the thread's next record.
struct DropUnlessDone {
  BodyBuilder& builder;
  bool done = false;
  ~DropUnlessDone() {
    if (!done) builder.out.reset();
  }
};

}  // namespace

KxVersion6Sender::KxVersion6Sender() : m_diagLogger("FilteringService.LogAgent") {}

std::string KxVersion6Sender::RewritePolicyNames(const std::string& names, unsigned int role) {
  // Most records name no role-scoped policy: nothing to split per record.
  if (names.find("**") == std::string::npos) return names;
  // The added comma lets the last item be found and copied like the others. For role "Ops",
  // "a**P1,b" is read as "a**P1,b,", becomes "Ops**P1,b," and ends as "Ops**P1,b".
  const std::string in = names + ",";
  std::string out;
  std::string roleName;
  // The role is looked up once, at the first item with stars. The flag is needed because the name
  // found may itself be empty.
  bool haveRoleName = false;
  std::size_t pos = 0;
  for (std::size_t comma; (comma = in.find(',', pos)) != std::string::npos; pos = comma + 1) {
    std::string item = in.substr(pos, comma - pos + 1);
    const std::size_t stars = item.find("**");
    if (stars != std::string::npos) {
      if (!haveRoleName) {
        roleName = RoleName(role);
        haveRoleName = true;
      }
      // Only the text before the stars is replaced; the stars and the policy name after them stay.
      item.replace(0, stars, roleName);
    }
    out += item;
  }
  out.pop_back();  // the "," added above
  return out;
}

bool KxVersion6Sender::AddBlockData(KxDynamicLogRequest* request) {
  // Without a keyword the request is left as it is, including a block record it may already carry.
  if (request->getKeyword().empty()) return true;
  auto record = boost::make_shared<KxExtendedBlockLog>();
  record->m_keyword = request->getKeyword();
  // The record is filled and encoded before the request gets it, so the request never holds a
  // half-made one.
  record->Encode();
  request->SetExtendedLogRecord(record);
  return true;
}

bool KxVersion6Sender::AddRefererUrlData(KxDynamicLogRequest* request) {
  if (request->m_refererUrl.empty()) return true;
  auto record = boost::make_shared<KxExtendedRefererUrlLog>();
  record->m_refererUrl = request->m_refererUrl;
  record->Encode();
  request->SetExtendedLogRecord(record);
  return true;
}

bool KxVersion6Sender::AddLoginNameData(KxDynamicLogRequest* request, KxLogRequest& logRequest) {
  if (logRequest.getUsername().empty()) return true;
  KxWString path, fullName, loginName;
  // The request's user name serves as the path the cache is asked for, converted to wide
  // characters; the login name is converted back to UTF-8.
  KxIString::UTF8ToWide(std::string_view(logRequest.getUsername()), path);
  const KxLogAgent* agent = KxLogAgent::itself();
  // The local shared pointer keeps the cache alive during the lookup, even if the agent lets go of
  // it meanwhile.
  const std::shared_ptr<KxUserPathCache> cache = agent ? agent->GetUserPathCache() : nullptr;
  // Without a cache the lookup fails: the record goes out with an empty name.
  if (cache) cache->GetUserLoginAndFullName(path, fullName, loginName);
  // The lookup's error code is not examined: a failed lookup arrives here with an empty name, and
  // the record is attached all the same. An exception skips this and leaves the request without a
  // new record.
  auto record = boost::make_shared<KxExtendedLoginNameLog>();
  KxIString::WideToUTF8(loginName, record->m_loginName);
  record->Encode();
  request->SetExtendedLogRecord(record);
  return true;
}

bool KxVersion6Sender::AddCloudAppData(KxDynamicLogRequest* request) {
  const KxExtendedCloudApplicationLog& app = request->m_cloudAppData;
  // A negative id means that there is no application to report; 0 counts as an id.
  if (app.m_appId < 0) return true;
  auto record = boost::make_shared<KxExtendedCloudApplicationLog>(app.m_appId, app.m_appName, app.m_riskLevel,
                                                                  app.m_typeId, app.m_typeName);
  record->Encode();
  request->SetExtendedLogRecord(record);
  return true;
}

void KxVersion6Sender::send(KxBStream* stream, KxLogRequest& request) {
  KxDynamicLogRequest* dynamic = dynamic_cast<KxDynamicLogRequest*>(&request);

  // One builder per thread lets threads build bodies without a lock. A thread must finish one
  // record before it begins the next, as both use the same text.
  thread_local BodyBuilder builder;
  KxBStream& out = builder.Begin();
  DropUnlessDone guard{builder};
  const std::string& body = builder.text;
  KxLogString::Write(out, dynamic ? dynamic->m_clientHostName : std::string());
  KxDALTRequest::SendIpAddress(request.getSourceAddress(), out);
  KxDALTRequest::SendIpAddress(request.getDestAddress(), out);
  KxDALTRequest::SendIpAddress(request.getSrcServerAddress(), out);
  // The time is cut to its low 32 bits.
  out << static_cast<std::uint32_t>(request.getTime()) << static_cast<std::uint16_t>(request.getDisposition());
  KxLogString::Write(out, request.getUrl());
  out << request.GetPort() << request.GetProtocolID();
  KxLogString::Write(out, request.GetProtocolUTF8());
  if (dynamic) {
    KxLogString::Write(out, dynamic->m_method);
    KxLogString::Write(out, dynamic->m_contentType);
    out << request.getCategory() << dynamic->m_categoryReason
        << static_cast<std::uint8_t>(dynamic->m_networkDirection) << dynamic->m_bytesSent64
        << dynamic->m_bytesReceived64 << dynamic->m_durationMilliSeconds
        << static_cast<std::uint16_t>(dynamic->m_TFTCode);
    KxLogString::Write(out, dynamic->m_fileName);
    out << dynamic->m_scanDuration;
    KxLogString::Write(out, RewritePolicyNames(dynamic->m_policyName, dynamic->m_role));
    out << dynamic->m_role;
  } else {
    // Fields are told apart by position alone, so those an ordinary request lacks are still
    // written, here the method and the content type.
    KxLogString::Write(out, std::string());
    KxLogString::Write(out, std::string());
    out << request.getCategory() << std::uint8_t{0} << std::uint8_t{0}
        << static_cast<std::uint64_t>(request.getBytesSent())
        << static_cast<std::uint64_t>(request.getBytesReceived()) << OrdinaryDurationMs(request.getDuration())
        << std::uint16_t{0};
    // The application type takes the position of a dynamic request's file name.
    std::string applType;
    if (!request.GetApplType().empty()) KxIString::WideToUTF8(request.GetApplType(), applType);
    KxLogString::Write(out, applType);
    out << std::uint32_t{0};
    KxLogString::Write(out, std::string());
    out << std::uint32_t{0};
  }
  KxLogString::Write(out, request.getUsername());

  std::size_t count = 0;
  // Read once, so a change of the setting during the call cannot make the two uses below disagree.
  const bool loginNames = dynamic && KxQRMSvrIniParameters::getUseLoginID();
  if (dynamic) {
    // Held from the first record added to the last one written. Otherwise another thread with the
    // same request could change its records between the two steps.
    kstr::Lock<KxCriticalSection> lock(m_lock);
    AddBlockData(dynamic);
    AddRefererUrlData(dynamic);
    if (loginNames) {
      DIAG_LOG(m_diagLogger, LV_DEBUG,
               "Adding AddLoginNameData: GetNumExtendedRecords size is " << dynamic->GetNumExtendedRecords());
      AddLoginNameData(dynamic, request);
    }
    AddCloudAppData(dynamic);
    // Taken before writing, to tell whether some were left out: with 300 listed, count becomes 255
    // and the warning is logged.
    const std::size_t listed = dynamic->GetNumExtendedRecords();
    count = dynamic->WriteExtendedLogs(out, kMaxExtendedRecords);
    if (listed > kMaxExtendedRecords) {
      DIAG_LOG(m_diagLogger, LV_WARN,
               "A log request carries " << listed << " extended records; only the first "
                                        << kMaxExtendedRecords << " are written");
    }
    DIAG_LOG(m_diagLogger, LV_DEBUG, "GetNumExtendedRecords size is " << count);
  }
  out << "\r\n";
  // Bytes still in the stream's buffer would be missing from body, whose size gives the length
  // below.
  out.Flush();
  guard.done = true;

  // The header counts too: a body of 65,529 bytes gives 65,535 and passes, one of 65,530 is
  // refused.
  const std::size_t total = body.size() + kHeaderBytes;
  if (total > kMaxRecord) throw KxLogRecordSizeException(total);
  *stream << std::uint16_t{6} << static_cast<std::uint16_t>(total);
  if (dynamic) {
    // The count belongs to the frames already in body. Asking the request again could give another
    // number if a second writer has changed it since.
    kstr::Lock<KxCriticalSection> lock(m_lock);
    *stream << dynamic->m_logSources << static_cast<std::uint8_t>(count);
    if (loginNames) DIAG_LOG(m_diagLogger, LV_DEBUG, "GetNumExtendedRecords size is " << count);
  } else {
    *stream << std::uint16_t{0};
  }
  stream->Write(body.data(), body.size());
}

void KxVersion6Sender::send(KxBStream*, KxSandBoxLogRequest&) {}
