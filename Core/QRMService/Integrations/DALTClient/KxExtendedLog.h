#ifndef KXEXTENDEDLOG_H
#define KXEXTENDEDLOG_H

#include <cstdint>
#include <functional>
#include <string>

class KxBStream;

// One extended log record: a typed block of extra data that a dynamic log
// request carries after its fixed fields. On a stream it travels in a frame:
// u16 type, u16 length (data + 4), data. This base is also the generic
// record, which keeps any frame's type and data undecoded and writes it
// again unchanged; each kind adds its fields and their layout (Encode,
// Decode). Integers are big-endian; a string is a u16 count and the bytes.
//
// A record has no lock: it is built by one thread, then shared read-only
// (through shared pointers) once it is in a request's list.
class KxExtendedLog {
 public:
  // The record types; a frame may carry any 16-bit value.
  enum EXTENDED_DATA_TYPES : std::uint32_t {
    eNone = 0,
    eBlock = 1,
    eAnalytic = 2,
    eContentStrip = 3,
    eSIEM = 4,
    eAdvanceMalware = 5,
    eRefererUrl = 6,
    eLoginName = 7,
    eCloudApp = 8
  };

  // The largest data a frame can carry.
  static constexpr std::size_t kMaxData = 65535 - 4;

  // A generic record: type eNone, no data.
  KxExtendedLog() : m_dataType(eNone) {}
  virtual ~KxExtendedLog() = default;
  KxExtendedLog(const KxExtendedLog&) = default;
  KxExtendedLog& operator=(const KxExtendedLog&) = default;

  virtual EXTENDED_DATA_TYPES GetDataType() const { return m_dataType; }
  virtual void SetDataType(const EXTENDED_DATA_TYPES& type) { m_dataType = type; }
  virtual std::string& GetTheData() { return m_theData; }
  const std::string& GetTheData() const { return m_theData; }

  // Reads one frame into this record. Returns the length field, or 0 when
  // the input ended first (the record keeps the type and the bytes that
  // arrived). A length below 4 reads no data.
  virtual int ReadSteam(KxBStream& stream);
  // Writes the frame and flushes the stream. Returns the frame's length, or
  // 0 when the stream failed (the frame may be partly written) or the data
  // is too long to frame (nothing written, with a warning).
  virtual int WriteSteam(KxBStream& stream) const;
  // Fields from the data: 1, or 0 when the data ended early (the fields
  // read so far keep their values). The generic record does nothing: 0.
  virtual int Decode() { return 0; }
  // Data from the fields: 1. The generic record does nothing: 0.
  virtual int Encode() { return 0; }

 protected:
  explicit KxExtendedLog(EXTENDED_DATA_TYPES type) : m_dataType(type) {}
  // The conversion constructors' common step: throws `invalidText` (a C
  // string) when `source` has another type, else copies its type and data.
  void ConvertFrom(const KxExtendedLog& source, const char* invalidText);
  // The kinds' Decode: runs `read` over the data; 1, or 0 when the data
  // ended early.
  int DecodeWith(const std::function<void(KxBStream&)>& read);
  // The kinds' Encode: the data becomes what `write` puts; 1.
  int EncodeWith(const std::function<void(KxBStream&)>& write);

  std::string m_theData;
  EXTENDED_DATA_TYPES m_dataType;
};

#endif
