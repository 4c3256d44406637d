/*
 * Turns a buffer of protocol trace records into readable text. Parsing walks the buffer head by
 * head, has a factory build a message object from each record and appends it to a list; presenting
 * orders that list and renders it message by message. A record that cannot be decoded is kept as a
 * failed decode and shown as hex, so it does not vanish from the dump. One mutex guards the list:
 * the public methods take it, and the helpers rely on it being held, so they must not call back
 * into the public ones.
 */
#include "KxDALTDecode.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "KxDALTDataHeader.h"
#include "KxDALTHeader.h"
#include "KxEndian.h"

namespace {

// Bytes up to and including the type word.
const unsigned long kTypeEnd = 6;

}  // namespace

// These tables serve the text output alone. Parsing passes the type number straight to the
// factory, so a changed entry alters the dump but not how a message is decoded.
KxDALTDecode::KxDALTDecode() {
  m_messageMap = {
      {128, "Server Status"},
      {129, "URL Lookup"},
      {131, "URL Lookup Ex"},
      {132, "URL Log"},
      {133, "Category List"},
      {134, "Category Description"},
      {135, "URL Category"},
      {136, "Block Message"},
      {137, "URL Lookup And Log Ex"},
      {138, "URL Lookup Cache"},
      {139, "URL Lookup And Log Cache"},
      {140, "IP Categories List"},
      {141, "Server Status Ex"},
      {142, "URL Log No Reply"},
      {143, "Enhanced Log"},
      {160, "Protocol Lookup"},
      {161, "Protocol Log"},
      {162, "HTTP Lookup"},
      {163, "HTTP Lookup And Log"},
      {164, "Log Ex"},
      {165, "Log No Reply Ex"},
      {168, "Dynamic HTTP Lookup And Log"},
      {169, "Dynamic HTTP Lookup"},
      {179, "URL All Category"},
      {KxDALTHeader::API_BAD_VERSION, "API_BAD_VERSION"},
      {KxDALTHeader::COULD_NOT_FIND_CAT, "COULD_NOT_FIND_CAT"},
      {KxDALTHeader::INVALID_REQUEST_HEADER, "INVALID_REQUEST_HEADER"},
      {KxDALTHeader::INVALID_REQUEST, "INVALID_REQUEST"},
      {KxDALTHeader::INTERNAL_ERROR, "INTERNAL_ERROR"},
      {KxDALTHeader::UNKNOWN_ERROR, "UNKNOWN_ERROR"},
  };
  m_lookupMap = {
      {0, "DALT_URL_OK"},  {1, "DALT_URL_BLOCKED"}, {2, "DALT_SITE_OK"},
      {3, "DALT_SITE_BLOCKED"}, {4, "DALT_USR_OK"}, {5, "DALT_USR_BLOCKED"},
  };
  // Display text of the trace only.
  m_dispMap = {
      {1024, "FILTERED_AND_PASSED"},
      {1025, "CATEGORY_BLOCKED"},
      {1026, "CATEGORY_NOT_BLOCKED"},
      {1027, "CATEGORY_BLOCKED_CUSTOM_DENY"},
      {1028, "CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT"},
      {1029, "BLOCK_ALL"},
      {1030, "PERMIT_ALL"},
      {1031, "BLOCKED_BY_LIMITED_ACCESS_FILTER"},
      {1032, "KEYWORD_BLOCKED"},
      {1035, "PASSWORD_OVERRIDE_PAGE_RETURNED"},
      {1036, "PASSWORD_OVERRIDER_NOT_BLOCKED_REDIRECTED"},
      {1037, "PASSWORD_OVERRIDER_NOT_BLOCKED"},
      {1038, "BLOCK_PAGE_RETURNED"},
      {1039, "SAVE_BUTTON_PUSHED"},
      {1040, "CONFIRM_USER_NOT_BLOCKED"},
      {1041, "AUTHENTICATION_REQUIRED_BLOCKED"},
      {1043, "QUOTA_USER_NOT_BLOCKED"},
      {1044, "KEYWORD_NOT_BLOCKED"},
      {1045, "NETWORK_BANDWIDTH_BLOCKED"},
      {1046, "PROTOCOL_BANDWIDTH_BLOCKED"},
      {1047, "FILE_TYPE_BLOCKED"},
      {1048, "FILE_TYPE_NOT_BLOCKED"},
      {1049, "PROTOCOL_BLOCKED"},
      {1050, "PROTOCOL_NOT_BLOCKED"},
      {1051, "PROTOCOL_NO_RULE"},
      {1052, "PERMITTED_BY_LIMITED_ACCESS_FILTER"},
      {1053, "SAFE_SEARCH_REDIRECT"},
      {1054, "CONFIRM_USER_BLOCKED"},
      {1055, "QUOTA_USER_BLOCKED"},
      {1057, "SECURITY_OVERRIDE_BLOCKED"},
      {1058, "HOSTED_AV_BLOCKED_INBOUND"},
      {1059, "HOSTED_AV_BLOCKED_OUTBOUND"},
      {1060, "PERMITTED_BY_POLICY_EXCEPTION"},
      {1061, "BLOCKED_BY_POLICY_EXCEPTION"},
      {1062, "PERMITTED_BY_TUNNELED_PROTOCOL_QUOTA"},
      {1063, "PERMITTED_BY_TUNNELED_PROTOCOL_CONTINUE"},
      {1064, "BLOCKED_BY_WEB_DLP"},
      {1281, "CATEGORY_BLOCKED_REAL_TIME"},
      {1282, "CATEGORY_NOT_BLOCKED_REAL_TIME"},
      {1293, "PASSWORD_OVERRIDER_NOT_BLOCKED_REAL_TIME"},
      {1296, "CONFIRM_USER_NOT_BLOCKED_REAL_TIME"},
      {1299, "QUOTA_USER_NOT_BLOCKED_REAL_TIME"},
      {1301, "NETWORK_BANDWIDTH_BLOCKED_REAL_TIME"},
      {1302, "PROTOCOL_BANDWIDTH_BLOCKED_REAL_TIME"},
      {1303, "FILE_TYPE_BLOCKED_REAL_TIME"},
      {1304, "FILE_TYPE_NOT_BLOCKED_REAL_TIME"},
      {1310, "CONFIRM_USER_BLOCKED_REAL_TIME"},
      {1311, "QUOTA_USER_BLOCKED_REAL_TIME"},
      {1313, "SECURITY_OVERRIDE_BLOCKED_REAL_TIME"},
      {1537, "LINK_ANALYSIS_NOT_BLOCKED_REAL_TIME"},
      {1538, "WEB20_NOT_BLOCKED_REAL_TIME"},
      {1539, "WEB20_PLUS_LINK_ANALYSIS_NOT_BLOCKED_REAL_TIME"},
      {1553, "LINK_ANALYSIS_BLOCKED_REAL_TIME"},
      {1554, "WEB20_BLOCKED_REAL_TIME"},
      {1555, "WEB20_PLUS_LINK_ANALYSIS_BLOCKED_REAL_TIME"},
      {1556, "ZIPBOMB_PERMITTED_REAL_TIME"},
      {1557, "ZIPBOMB_BLOCKED_REAL_TIME"},
  };
}

KxDALTDecode::~KxDALTDecode() = default;

// Parses, presents and clears under one lock, so no other thread's messages can mix in between.
// Messages left by an earlier parse() are presented too and then dropped. The result is 0 even
// when records fail to decode.
int KxDALTDecode::decode(const char* data, unsigned long size, std::ostream& out, int format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ParseLocked(data, size);
  PresentLocked(&out, format);
  m_dataVector.clear();
  return 0;
}

// Appends to the list, so several buffers can be parsed before one present(); clear() empties it.
void KxDALTDecode::parse(const char* data, unsigned long size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ParseLocked(data, size);
}

void KxDALTDecode::present(std::ostream& out, int format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PresentLocked(&out, format);
}

// Does the full rendering without a stream and returns its length plus one, so an empty list gives
// 1. The figure fits a later present() only with the same format and with no parse or clear in
// between, as the lock is released on return.
int KxDALTDecode::getOutputSize(int format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(PresentLocked(nullptr, format) + 1);
}

void KxDALTDecode::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dataVector.clear();
}

void KxDALTDecode::ParseLocked(const char* data, unsigned long size) {
  unsigned long pos = 0;
  // pos never passes size, so the unsigned subtraction cannot wrap. Fewer than 32 bytes left over
  // cannot hold a head and are ignored: with 100 bytes and a first message of 40, the last 28 are
  // skipped.
  while (size - pos >= KxDALTDataHeader::kSize) {
    KxDALTDataHeader header;
    // Copied rather than cast, because a record can start at an address that is not aligned for
    // the header's fields.
    std::memcpy(&header, data + pos, sizeof header);
    const char* message = data + pos + KxDALTDataHeader::kSize;
    const unsigned long available = size - pos - KxDALTDataHeader::kSize;
    // The head may claim more than the buffer holds. With 50 bytes and a claimed size of 40, only
    // 18 follow the head; these 18 are kept as a failed decode and the walk ends.
    const bool cutShort = header.messageSize > available;
    const unsigned long messageSize = cutShort ? available : header.messageSize;
    std::unique_ptr<KxDALTMessage> decoded;
    // The type word occupies bytes 4 and 5, so a shorter message has no type to read.
    if (!cutShort && messageSize >= kTypeEnd) {
      try {
        const short type = static_cast<short>(kx_endian::Get16(message + 4));
        decoded = m_messageFactory.createMessage(message, messageSize, type, header.direction);
      } catch (...) {
        // Shown as a failed decode below.
      }
    }
    // Reached without a message when the record was cut short, was under 6 bytes, made the factory
    // throw or got null from it.
    if (!decoded) decoded = KxDALTMessage::NewFailedDecode(message, messageSize);
    decoded->setTimeStamp(header.timeStamp);
    m_dataVector.push_back(std::move(decoded));
    if (cutShort) break;
    // Moves on by at least the 32 bytes of the head, so even a message of size 0 cannot stall the
    // loop.
    pos += KxDALTDataHeader::kSize + messageSize;
  }
}

// Sorting by time wins when both flags are set. With neither, the list keeps its present order,
// which may come from an earlier call, since sorting is done in place.
void KxDALTDecode::Order(int format) {
  if (format & SORTED_DESCENDING) {
    sortDescending();
  } else if (format & MATCHED_BY_ID) {
    matchIDs();
  }
}

// Brings messages with the same ID together. The sort is stable, so within one ID they keep the
// order they had before.
void KxDALTDecode::matchIDs() {
  std::stable_sort(m_dataVector.begin(), m_dataVector.end(),
                   [](const auto& a, const auto& b) { return a->getMessageID() < b->getMessageID(); });
}

void KxDALTDecode::sortDescending() {
  // Earliest first, by whole seconds.
  std::stable_sort(m_dataVector.begin(), m_dataVector.end(),
                   [](const auto& a, const auto& b) { return a->getTimeStamp() < b->getTimeStamp(); });
}

// The header is always shown. A failed decode gets its hex dump even when HEADER_ONLY is set or
// raw data was not asked for.
void KxDALTDecode::Render(const KxDALTMessage& message, int format, std::string& text) {
  message.presentHeader(text, m_messageMap);
  if (!(format & HEADER_ONLY)) message.presentBody(text, m_dispMap, m_lookupMap);
  if ((format & DISPLAY_RAW_DATA) || message.decodeFailed()) message.presentHex(text);
}

// Sizing and writing share this one path, so the size reported for a null stream cannot drift from
// the text that is written.
std::size_t KxDALTDecode::PresentLocked(std::ostream* out, int format) {
  Order(format);
  // One message's text at a time: a full dump's text runs to megabytes.
  std::string text;
  std::size_t total = 0;
  for (const auto& message : m_dataVector) {
    text.clear();
    Render(*message, format, text);
    total += text.size();
    if (out) out->write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return total;
}
