#ifndef KXLOGSENDER_H
#define KXLOGSENDER_H

class KxBStream;
class KxLogRequest;
class KxSandBoxLogRequest;

// A record writer of the log protocol: turns one log request into one record
// on the stream of an open log connection. Each version writes its own kind
// of request and does nothing for the other. The record goes into the
// stream's buffer: the caller flushes (a batch once for many records).
class KxLogSender {
 public:
  virtual ~KxLogSender() = default;
  virtual void send(KxBStream* stream, KxLogRequest& request) = 0;
  virtual void send(KxBStream* stream, KxSandBoxLogRequest& request) = 0;
};

#endif
