#include "KxSSHttpClient.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxDASLogger.h"
#include "KxException.h"
#include "KxFile.h"
#include "KxFileSystem.h"
#include "KxNetworkException.h"
#include "KxPath.h"
#include "KxUrl.h"

namespace {

const std::string& SSHttpPost() {
  static const std::string text("POST");
  return text;
}
const std::string& SSHttpPut() {
  static const std::string text("PUT");
  return text;
}
const std::string& SSHttpGet() {
  static const std::string text("GET");
  return text;
}

constexpr std::size_t kSSHttpPiece = 2048;

}  // namespace

KxSSHttpClient::KxSSHttpClient(const std::string& proxy, unsigned short proxyPort,
                               const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                               const KxTimePeriod& writeTimeout)
    : KxHttpClient(proxy, proxyPort, connectTimeout, readTimeout, writeTimeout) {}

KxSSHttpClient::KxSSHttpClient(const KxTimePeriod& timeout) : KxHttpClient(timeout) {}

KxSSHttpClient::~KxSSHttpClient() = default;

const std::string& KxSSHttpClient::GetPostString() { return SSHttpPost(); }

void KxSSHttpClient::putFile(const KxUrl& rUrl, const std::string& strFilename) {
  Exchange(SSHttpPut(), strFilename, rUrl);
}

void KxSSHttpClient::postFile(const KxUrl& rUrl, const std::string& strFilename) {
  Exchange(SSHttpPost(), strFilename, rUrl);
}

void KxSSHttpClient::getData(const KxUrl& rUrl) { Exchange(SSHttpGet(), std::string(), rUrl); }

void KxSSHttpClient::Exchange(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl) {
  clearResponse();
  connect(rUrl);
  if (writeFile(strMethod, strFilename, rUrl)) readResponse();
}

bool KxSSHttpClient::writeFile(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl) {
  KxBStream* stream = connectionStream();
  if (!stream) {
    DAS_LOG(KxDASLogger::eSeverityError, "Socket is not connected");
    throw KxNetworkException("Socket is not connected");
  }
  const bool withFile = !strFilename.empty();
  std::uint64_t size = 0;
  std::string digest;
  if (withFile) {
    try {
      size = KxFileSystem::GetFileSize(KxPath(strFilename));
      digest = KxBase64Decoder::encode(KxFileSystem::GetFileMD5RawDigest(KxPath(strFilename)), false);
    } catch (const KxFileException& e) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access file: " << strFilename << ". " << e.what());
      return false;
    }
  }

  std::string head = strMethod + " /" + escapeTarget(rUrl.getFilename()) + " HTTP/1.1\r\n";
  head += "Host: " + rUrl.getHostname() + "\r\n";
  if (withFile) {
    head += "Content-Type: text/ldif\r\n";
    head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "Content-MD5: " + digest + "\r\n";
  }
  std::string credentials;
  if (!m_authName.empty() && !m_authPasswd.empty()) {
    credentials = m_authName + ":" + m_authPasswd;
  } else {
    std::string address;
    credentials = rUrl.getIPv4Address(address) + ":" + std::to_string(rUrl.getPort());
  }
  head += "Authorization: Basic " + KxBase64Decoder::encode(credentials, false) + "\r\n";
  // The proxy's credentials go to the proxy only, never to the server.
  if (!proxyUsername().empty() && sendingThroughProxy())
    head += "Proxy-Authorization: Basic " + KxBase64Decoder::encode(proxyUsername() + ":" + proxyPassword(), false) +
            "\r\n";
  head += "\r\n";
  stream->Write(head.data(), head.size());

  if (withFile) {
    KxFile file;
    try {
      file.Open(KxPath(strFilename), "rb");
    } catch (const KxFileException& e) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access file: " << strFilename << ". " << e.what());
      return false;
    }
    char piece[kSSHttpPiece];
    for (;;) {
      const ssize_t got = file.Read(piece, sizeof piece);
      if (got <= 0) break;
      try {
        stream->Write(piece, static_cast<std::size_t>(got));
      } catch (const KxException& e) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to send data from file: " << strFilename << ". " << e.what());
        return false;
      }
    }
    file.Close();
  }
  stream->Flush();
  return true;
}
