/*
 * Reads and answers type 181 on top of the version 6 class, whose Lookup and its LOG handling are
 * inherited unchanged. ReadFields takes the fixed fields and then as many extended records as the
 * leading count byte announced. WriteResponse puts a similar count in front of the version 6
 * fields and the record behind them. m_cloudAppData links the two sides: reading may fill it, and
 * its application id decides whether the reply has a record.
 */
#include "KxDALTDynamicHttpLookupV8.h"

#include <exception>
#include <string>

#include "KxBStream.h"
#include "KxDALTHeader.h"
#include "KxDALTRequest.h"
#include "KxExtendedLog.h"
#include "KxStringDevice.h"

KxDALTDynamicHttpLookupV8::KxDALTDynamicHttpLookupV8(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxDALTDynamicHttpLookupV6(proxy) {
  m_doCASBLookup = true;
  m_eventLog = false;
  m_unknownReadText = "Unknown exception reading V8 Lookup DALT header";
}

int KxDALTDynamicHttpLookupV8::ReadRequest(KxBStream& stream, KxDALTHeader&) {
  m_padded = false;
  m_siteID = 0;
  m_bytesSent = m_bytesReceived = m_duration = 0;
  return ReadGuarded([&] { return ReadFields(stream); });
}

int KxDALTDynamicHttpLookupV8::ReadFields(KxBStream& stream) {
  std::uint16_t reserved = 0;
  unsigned char records = 0;
  stream >> reserved >> m_featureFlags >> records >> m_protocolID;
  KxDALTRequest::RecieveIpAddress(stream, m_srcAddr);
  KxDALTRequest::RecieveIpAddress(stream, m_destAddr);
  int status = ReadMethodVersionUrl(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  m_referrerUrl.clear();
  std::uint16_t length = 0;
  stream >> length;
  if (length > 0) stream.ReadString(m_referrerUrl, length);
  status = ReadPortUserHeaders(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  ReadTftCodes(stream);
  ReadCategories(stream);
  for (unsigned i = 0; i < records; ++i) {
    KxExtendedLog record;
    // A record that reads as 0 or holds another type is passed over, yet still uses up one of the
    // announced count.
    if (record.ReadSteam(stream) == 0) continue;
    if (record.GetDataType() != KxExtendedLog::eCloudApp) continue;
    m_cloudAppData = KxExtendedCloudApplicationLog(record);
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTDynamicHttpLookupV8::WriteResponse(KxBStream& stream, KxDALTHeader& header) {
  // Taken once, so that the count byte at the front and the record at the end cannot disagree.
  const bool withApp = m_cloudAppData.m_appId != KxExtendedCloudApplicationLog::s_cloudAppNotChecked;
  std::string body;
  body.reserve(256 + m_message.size() + m_keyword.size());
  try {
    AppendWord(body, 0);
    body += static_cast<char>(withApp ? 1 : 0);
    AppendWord(body, 0);
    AppendVersion6Fields(body);
    if (withApp) {
      m_cloudAppData.Encode();
      // The record's frame is appended to the body when `out` flushes at
      // the end of this block.
      KxStringDevice device(body);
      // Declared after the device, so it is destroyed first and its flush still finds the device
      // alive.
      KxBStream out(device);
      m_cloudAppData.WriteSteam(out);
    }
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
             "KxDALTDynamicHttpLookupV8::WriteResponse: exception writing data to string stream  " << e.what());
    throw;
  }
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  return KxDALTHeader::DALT_NO_ERROR;
}
