/*
 * Decodes a traced log record whose first field is a bit mask telling which optional records
 * follow the common part. The constructor reads the common part and then the block, analytics and
 * content-stripping records, in that fixed order. presentBody tests the same bits, so it prints an
 * optional record only if it was read. The bits are independent: a message may carry none of these
 * records or all three.
 */
#include "KxDynamicLogExRequest.h"

#include <cstdio>

#include "KxDALTReader.h"

KxDynamicLogExRequest::KxDynamicLogExRequest(const char* buffer, unsigned long size)
    : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  // Read first because the branches below depend on it. With 0x0005, the block and
  // content-stripping records are read and the analytics record is passed over.
  m_containsDataType = r.u16();
  m_sourceServerAddress = r.u32();
  m_time = r.u32();
  m_disposition = r.u16();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_URL = r.text();
  m_port = r.u16();
  m_protocol = r.text();
  m_method = r.text();
  m_contentType = r.text();
  m_catNumber = r.u16();
  // The read must stay although its value is dropped: it moves the reader on to the category
  // reason.
  r.text();  // not presented
  m_catReason = r.u8();
  m_networkDirection = r.u8();
  m_bytesSent = r.u64();
  m_bytesReceived = r.u64();
  m_duration = r.u32();
  // Belongs to the common part and is read for every message, though presentBody shows it only
  // along with the analytics record.
  m_analyticDuration = r.u32();
  m_policyName = r.text();
  m_roleId = r.u32();
  m_username = r.text();
  // Each optional record begins with 4 bytes that are skipped unread. When a record is absent, its
  // members keep their defaults.
  if (m_containsDataType & kBlock) {
    r.skip(4);
    m_keyword = r.text();
    m_appType = r.text();
  }
  if (m_containsDataType & kAnalytics) {
    r.skip(4);
    m_staticCategory = r.u16();
    m_analyticId = r.u16();
    m_dynamicCategory = r.u16();
    m_reasonCode = r.u32();
    m_reasonString = r.text();
    m_transactionAttributes = r.u32();
    m_fileNameString = r.text();
    m_fileTypeString = r.text();
  }
  if (m_containsDataType & kContentStripping) {
    r.skip(4);
    m_contentStripping = r.u16();
  }
  m_direction = kRequest;
}

KxDynamicLogExRequest::~KxDynamicLogExRequest() = default;

void KxDynamicLogExRequest::presentBody(std::string& text, NameMap& dispMap, NameMap&) const {
  // A mask of 0 leaves the line out. kHybrid only adds a word here and has no record of its own:
  // 0x8001 prints Block and Hybrid, but only the block record is read.
  if (m_containsDataType != 0) {
    text += "Contains Data Types: ";
    if (m_containsDataType & kBlock) text += " Block  ";
    if (m_containsDataType & kAnalytics) text += " Analytics ";
    if (m_containsDataType & kContentStripping) text += " Content Stripping ";
    if (m_containsDataType & kHybrid) text += " Hybrid ";
    text += "\n";
  }
  text += "\nTime = " + std::to_string(m_time) + "\n";
  // The address lines are left open and closed by the newline that starts the next piece, so
  // moving or removing one piece affects its neighbour.
  text += "Source Server Address = " + Address(m_sourceServerAddress);
  text += "\nSource Address = " + Address(m_sourceAddress);
  text += "\nDestination Address = " + Address(m_destAddress);
  text += "\nLookup Description = " + Name(dispMap, m_disposition);
  text += "\nURL = " + Text(m_URL) + "\nPort = " + std::to_string(m_port) + "\n";
  text += "Protocol = " + Text(m_protocol) + "\nMethod = " + Text(m_method) + "\nContentType = " + Text(m_contentType);
  text += "\nCategory Number = " + std::to_string(m_catNumber) + "\n";
  text += "Category Reason = " + std::to_string(m_catReason) + "\n";
  // Only 0 is shown as inbound; any other value counts as outbound.
  text += std::string("Network Direction = ") + (m_networkDirection == 0 ? "Inbound" : "Outbound") + "\n";
  text += "Bytes Sent = " + std::to_string(m_bytesSent) + "\n";
  text += "Bytes Received= " + std::to_string(m_bytesReceived) + "\n";
  text += "Duration = " + std::to_string(m_duration) + "\n";
  text += "\nPolicyName = " + Text(m_policyName) + "\nRole ID = " + std::to_string(m_roleId) + "\n";
  text += "\nUsername = " + Text(m_username);
  if (m_containsDataType & kBlock) {
    text += "\nKeyword = " + Text(m_keyword) + "\nApplicationType = " + Text(m_appType);
  }
  if (m_containsDataType & kAnalytics) {
    // A 32-bit value needs at most 8 hex digits and the terminator, so 16 bytes are enough. The
    // text has no prefix: 255 becomes ff.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(m_transactionAttributes));
    text += "\nStatic Category = " + std::to_string(m_staticCategory) + "\n";
    text += "Analytic Duration = " + std::to_string(m_analyticDuration) + "\n";
    text += "Analytic ID = " + std::to_string(m_analyticId) + "\n";
    text += "Dynamic Category = " + std::to_string(m_dynamicCategory) + "\n";
    text += "Reason Code = " + std::to_string(m_reasonCode) + "\n";
    text += "Reason = " + Text(m_reasonString);
    text += "\nTransaction Attributes = " + std::string(hex) + "\n";
    text += "File Name = " + Text(m_fileNameString) + "\nFile Type = " + Text(m_fileTypeString);
  }
  if (m_containsDataType & kContentStripping) {
    text += "\nContentStrippingBits = " + std::to_string(m_contentStripping) + "\n";
  }
  // Closes the line left open by the user name, the block record or the analytics record. After
  // the content-stripping line, which closes itself, it adds an empty line.
  text += "\n";
}
