#ifndef KXVERSION8SENDER_H
#define KXVERSION8SENDER_H

#include "KxLogSender.h"

// Writes sandbox log requests as version-8 records: u16 8, u16 record
// length, the fields, the threat information when the extend flag is 1,
// "\r\n". Built in memory first; a record longer than 65,535 bytes throws
// KxLogRecordSizeException before anything is written. Stream failures pass
// to the caller. Keeps no state: any thread may use it.
class KxVersion8Sender : public KxLogSender {
 public:
  KxVersion8Sender() = default;
  ~KxVersion8Sender() override = default;

  // Writes nothing.
  void send(KxBStream* stream, KxLogRequest& request) override;
  void send(KxBStream* stream, KxSandBoxLogRequest& request) override;
};

#endif
