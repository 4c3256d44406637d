#ifndef KXVERSION6SENDER_H
#define KXVERSION6SENDER_H

#include <cstddef>
#include <string>

#include "KxCriticalSection.h"
#include "KxLogSender.h"
#include "KxLogger.h"

class KxDynamicLogRequest;

// Writes ordinary and dynamic log requests as version-6 records: u16 6, u16
// record length, u8 log sources, u8 extended-record count, then the body
// (fields, extended records, "\r\n"). The record is built in memory first.
//
// A dynamic request gains its block, referrer-URL, login-name and
// cloud-application records before it is written; they stay on it, so a
// second write replaces rather than duplicates them. At most 255 extended
// records are written (the count is one byte); the rest are left out with a
// warning.
//
// Failures: a record longer than 65,535 bytes throws
// KxLogRecordSizeException before anything is written; stream failures and
// exceptions of the user service (login names) pass to the caller, with
// nothing or a part of the record written.
//
// Threading: one process-wide lock (m_lock) serialises adding and writing
// the extended records of every writer; it is held while the user path
// cache, and on a miss the user service, is asked. Lock order: the caller's
// stream lock, m_lock, then the request's or the cache's lock.
class KxVersion6Sender : public KxLogSender {
 public:
  static constexpr std::size_t kMaxExtendedRecords = 255;

  KxVersion6Sender();
  ~KxVersion6Sender() override = default;

  void send(KxBStream* stream, KxLogRequest& request) override;
  // Writes nothing.
  void send(KxBStream* stream, KxSandBoxLogRequest& request) override;

  // Builders of the writer's own extended records; each puts its record on
  // the request (replacing one of its type) when there is something to say,
  // and returns true. Call them under m_lock.
  bool AddBlockData(KxDynamicLogRequest* request);
  bool AddRefererUrlData(KxDynamicLogRequest* request);
  bool AddLoginNameData(KxDynamicLogRequest* request, KxLogRequest& logRequest);
  bool AddCloudAppData(KxDynamicLogRequest* request);

  // The policy names with the text before each item's "**" replaced by the
  // name of `role` (empty when the role is unknown).
  static std::string RewritePolicyNames(const std::string& names, unsigned int role);

 private:
  static KxCriticalSection m_lock;
  kstr::diag::KxLogger m_diagLogger;
};

#endif
