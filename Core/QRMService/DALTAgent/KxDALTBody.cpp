/*
 * Shared plumbing for the message handlers: building and reading length-prefixed fields, sending a
 * reply, and asking the directory for a user's qualified name. Handlers assemble a body with the
 * Append helpers and pass it to writeResponse, which checks its size before any header goes out.
 */
#include "KxDALTBody.h"

#include "KxBStream.h"
#include "KxDirectoryServiceBase.h"
#include "KxEndian.h"
#include "KxLogger.h"
#include "KxOutsideWait.h"

int KxDALTBody::writeResponse(KxBStream& stream, KxDALTHeader& header, const std::string& body,
                              KxDALTHeader::daltStatus status) {
  // Must come before the cast below: a larger size would be cut to 16 bits and announce the wrong
  // length.
  if (refuseLongReply(stream, header, body.size())) return KxDALTHeader::INTERNAL_ERROR;
  header.writeResponseHeader(stream, status, static_cast<unsigned short>(body.size()));
  stream.WriteString(body);
  stream.Flush();
  // Means the reply was written, whatever status it carried.
  return KxDALTHeader::DALT_NO_ERROR;
}

bool KxDALTBody::refuseLongReply(KxBStream& stream, KxDALTHeader& header, std::size_t bodyLength) {
  if (bodyLength <= s_MAX_REPLY_BODY) return false;
  static const kstr::diag::KxLogger logger("FilteringService.DALT");
  DIAG_LOG(logger, kstr::diag::LV_ERROR,
           "DALT reply body too long: " << bodyLength << " bytes, type " << header.getCommand());
  header.writeResponseHeader(stream, KxDALTHeader::INTERNAL_ERROR, 0);
  return true;
}

void KxDALTBody::AppendWord(std::string& out, std::uint16_t value) {
  char word[2];
  kx_endian::Put16(word, value);
  out.append(word, 2);
}

void KxDALTBody::AppendLong(std::string& out, std::uint32_t value) {
  char word[4];
  kx_endian::Put32(word, value);
  out.append(word, 4);
}

void KxDALTBody::AppendText(std::string& out, const std::string& text, bool pad) {
  AppendWord(out, static_cast<std::uint16_t>(text.size()));
  out += text;
  // The pad is not counted in the length word: "abc" gives 00 03 61 62 63 00.
  if (pad && text.size() % 2 == 1) out += '\0';
}

void KxDALTBody::ReadText(KxBStream& stream, std::string& text, std::size_t length, bool pad) {
  stream.ReadStringInto(text, length);
  if (pad && length % 2 == 1) {
    std::string dropped;
    stream.ReadString(dropped, 1);
  }
}

int KxDALTBody::QualifyUser(KxDirectoryServiceCacheBase& directory, const KxWString& user, KxWString& qualified) {
  // Not asked: the code the policy cache gives a directory it did not ask.
  constexpr int kDirectoryNotAsked = 0x97 << 16;
  // A local directory skips the wait check altogether.
  if (!directory.IsLocal() && !KxOutsideWait::Allowed("directory")) return kDirectoryNotAsked;
  return directory.QualifyUser(user, qualified);
}
