#ifndef KXLOGREQUEST_H
#define KXLOGREQUEST_H

#include <cstdint>
#include <string>

#include "KxInetAddress.h"
#include "KxWString.h"

// One log record handed to the log agent (the fields the service frame
// fills).
struct KxLogRequest {
  std::string m_url;       // UTF-8
  std::string m_keyword;   // UTF-8
  std::string m_username;  // UTF-8
  KxWString m_protocol;
  KxInetAddress m_srcServerAddress;
  std::uint32_t m_time = 0;  // seconds
  std::uint32_t m_disposition = 0;
  KxInetAddress m_sourceAddress;
  KxInetAddress m_destAddress;
  std::uint16_t m_category = 0;
  std::uint32_t m_bytesSent = 0;
  std::uint32_t m_bytesReceived = 0;
  std::uint32_t m_duration = 0;
  std::uint16_t m_port = 0;
};

#endif
