#ifndef KXDALTDECODE_H
#define KXDALTDECODE_H

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxDALTMessage.h"
#include "KxDALTMessageFactory.h"
#include "KxDecode.h"

// Turns a dump of the protocol trace (KxDALTTrace) into text: one message
// object per record, ordered as asked, each presented as its header block,
// its body fields and, when asked or when it could not be decoded, its raw
// bytes. Owns the name tables the messages print codes with.
//
// A record whose message is shorter than 6 bytes, whose decoder throws, or
// whose messageSize runs past the block becomes a failed-decode message of
// the bytes that are there; decoding stops when fewer than 32 bytes remain.
// Nothing is read past the block. Thread-safe: one call at a time runs.
class KxDALTDecode : public KxDecode {
 public:
  enum formatType {
    DEFAULT = 0,
    HEADER_ONLY = 1,
    MATCHED_BY_ID = 2,
    SORTED_DESCENDING = 4,  // by time, earliest first; wins over MATCHED_BY_ID
    DISPLAY_RAW_DATA = 8
  };

  KxDALTDecode();
  ~KxDALTDecode() override;

  // parse, present, clear. Returns 0.
  int decode(const char* data, unsigned long size, std::ostream& out, int format) override;
  // Keeps the messages of the `size` bytes of `data` after those kept.
  void parse(const char* data, unsigned long size);
  // Writes the text of the kept messages in `format` to `out`.
  void present(std::ostream& out, int format);
  // The length of what present would write + 1 (1 when nothing is kept).
  int getOutputSize(int format);
  // Drops the kept messages.
  void clear();

 private:
  typedef std::vector<std::unique_ptr<KxDALTMessage>> Messages;

  void ParseLocked(const char* data, unsigned long size);
  // Writes the text to `out` unless null; returns its length.
  std::size_t PresentLocked(std::ostream* out, int format);
  void Order(int format);
  void matchIDs();
  void sortDescending();
  void Render(const KxDALTMessage& message, int format, std::string& text);

  std::mutex m_mutex;
  Messages m_dataVector;
  KxDALTMessage::NameMap m_lookupMap;
  KxDALTMessage::NameMap m_dispMap;
  KxDALTMessage::NameMap m_messageMap;
  KxDALTMessageFactory m_messageFactory;
};

#endif
