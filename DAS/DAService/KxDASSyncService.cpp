/*
 * Uploads LDIF files to the sync server over HTTP or HTTPS with libcurl and asks that server how
 * the last one fared. SendFile and GetLastStatus both build a Request with MakeRequest and pass it
 * to sendRequest, which runs one blocking transfer on a fresh curl handle. The body of a status
 * reply goes to ParseStatus, and the outcome is stored in the configuration as the sync server's
 * status. Until Start is called, both calls report success without touching the network.
 */
#include "KxDASSyncService.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "KxBase64Decoder.h"
#include "KxDASConfig.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxFileSystem.h"
#include "KxTimeAndDate.h"
#include "KxUTF8String.h"

// Both flags are static, so every instance shares them: one Start enables sending for all.
std::atomic<bool> KxDASSyncService::m_bRunning{false};
std::atomic<bool> KxDASSyncService::m_bVerifyHostName{false};

namespace {

// curl_global_init has to run once per process before handles are used; the flag keeps
// simultaneous first requests from running it twice.
std::once_flag g_tSyncCurlInit;

// One deleter serves three unique_ptr types; the pointer type picks the overload, so each early
// return in sendRequest still frees what it holds.
struct SyncCurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Masks the value of every credential header of a verbose header block.
std::string SyncMaskCredentials(std::string text) {
  // "Authorization:" also matches inside "Proxy-Authorization:", so the first pass masks both
  // headers and the second replaces " ****" with the same text.
  for (const char* name : {"Authorization:", "Proxy-Authorization:"}) {
    std::size_t at = 0;
    const std::string key(name);
    for (;;) {
      // The lowered copy is rebuilt each round because the replacement can change the text's
      // length. Lowering works byte by byte, so a position found in the copy is valid in the text.
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string lowerKey = key;
      std::transform(lowerKey.begin(), lowerKey.end(), lowerKey.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      at = lower.find(lowerKey, at);
      if (at == std::string::npos) break;
      const std::size_t value = at + key.size();
      // A value without a line end runs to the end of the text, which is usual here since
      // SyncDebugSink strips the trailing line break.
      const std::size_t end = text.find_first_of("\r\n", value);
      text.replace(value, (end == std::string::npos ? text.size() : end) - value, " ****");
      // The search resumes behind the header name just handled; starting at the name again would
      // find it forever.
      at = value;
    }
  }
  return text;
}

int SyncDebugSink(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Body data is dropped, so the LDIF content and the replies stay out of the log. libcurl expects
  // 0 from this callback in every case.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  // libcurl does not end the data with a null, so the size must be passed.
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  DAS_LOG(KxDASLogger::eSeverityDebug, "curl: " << SyncMaskCredentials(text));
  return 0;
}

std::string SyncNowText() { return KxTimeAndDate::Now().FormatLocaltime("%c"); }

// Line `n` (0-based) of a "\n"-separated text; empty when there is none.
std::string SyncLine(const std::string& text, int n) {
  std::size_t start = 0;
  // Each round moves start behind one more line break. With "a\nb" and n = 1, the break is at 1,
  // start becomes 2 and the result is "b"; with n = 2 no second break exists and the result is
  // empty.
  for (int i = 0; i < n; ++i) {
    start = text.find('\n', start);
    if (start == std::string::npos) return std::string();
    ++start;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every space ends a word; two spaces give an empty word.
std::vector<std::string> SyncWords(const std::string& line) {
  // The result has at least one word: an empty line gives one empty word, and "a  b" gives "a", ""
  // and "b".
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

}  // namespace

KxDASSyncService::KxDASSyncService(KxDASConfig& rDASConfig) : m_tConfig(rDASConfig) {
  // The latest instance constructed decides the host name check for all of them.
  m_bVerifyHostName = m_tConfig.GetIniParams().IsDASVerifyHostName();
}

void KxDASSyncService::Start() { m_bRunning = true; }

bool KxDASSyncService::IsRunning() { return m_bRunning; }

void KxDASSyncService::ResetForTests() {
  m_bRunning = false;
  m_bVerifyHostName = false;
}

std::size_t KxDASSyncService::write_callback(void* ptr, std::size_t size, std::size_t nmemb, std::string* stream) {
  // libcurl may deliver a reply in several pieces, so each is appended. Returning anything but the
  // full byte count would make it abort the transfer.
  stream->append(static_cast<const char*>(ptr), size * nmemb);
  return size * nmemb;
}

// Returns the HTTP status, but also 500 for failures on this side (no handle, unreadable file,
// failed transfer, wrong upload size), so a caller can't tell these from a 500 sent by the server.
unsigned short KxDASSyncService::sendRequest(const char* reqUrl, const char* reqMethod, const char* reqUploadFile,
                                             const char* certRoot, const char* userCredentials,
                                             const char* proxyCredentials, std::string& response_txt) {
  std::call_once(g_tSyncCurlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::unique_ptr<CURL, SyncCurlFree> curl(curl_easy_init());
  if (!curl) return 500;
  CURL* h = curl.get();
  const KxDASIniParams& params = m_tConfig.GetIniParams();
  curl_easy_setopt(h, CURLOPT_URL, reqUrl);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, reqMethod);
  if (KxDASLogger::s_tLogger.IsEnabled(KxDASLogger::eSeverityDebug)) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &SyncDebugSink);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &KxDASSyncService::write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_txt);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(params.GetSSConnectTimeout()));
  // There is no limit on the total time, so a big file may take long. A transfer is given up only
  // when it stays below 1 byte per second for the longer of the two timeouts: with 30 and 60 it is
  // 60 seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max(params.GetSSReadTimeout(), params.GetSSWriteTimeout())));

  // The handle keeps plain pointers to the file and the header list, so both must live until
  // curl_easy_perform has returned.
  std::unique_ptr<std::FILE, SyncCurlFree> file;
  std::unique_ptr<curl_slist, SyncCurlFree> headers;
  // Stays 0 for a request without a file, which is what the upload check after the transfer then
  // expects.
  std::uint64_t size = 0;
  if (reqUploadFile && *reqUploadFile) {
    file.reset(std::fopen(reqUploadFile, "rb"));
    if (!file) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access file: " << reqUploadFile);
      return 500;
    }
    // Makes libcurl read the body from the FILE with its default fread callback. The verb on the
    // wire is still the one given as CURLOPT_CUSTOMREQUEST.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READDATA, file.get());
    std::string md5;
    try {
      size = KxFileSystem::GetFileSize(KxPath(reqUploadFile));
      // Content-MD5 carries the Base64 form of the 16 raw digest bytes, 24 characters, and not the
      // hex text.
      md5 = KxBase64Decoder::encode(KxFileSystem::GetFileMD5RawDigest(KxPath(reqUploadFile)), false);
    } catch (const std::exception& e) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access file: " << reqUploadFile << ". " << e.what());
      return 500;
    }
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/ldif");
    const std::string md5Line = "Content-MD5: " + md5;
    DAS_LOG(KxDASLogger::eSeverityDebug, md5Line);
    // curl_slist_append copies the string, so temporaries may be passed.
    list = curl_slist_append(list, md5Line.c_str());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    list = curl_slist_append(list, ("Content-Length: " + std::to_string(size)).c_str());
    headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  }
  // A null certRoot means plain HTTP. MakeRequest sets it for HTTPS even when the configured file
  // name is empty.
  if (certRoot) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host, 0 skips that comparison. The certificate
    // chain is verified in both cases.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, m_bVerifyHostName ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    const std::string ca(certRoot);
    // An empty name, or one that begins with "no.cert", leaves libcurl on its default CA store.
    if (!ca.empty() && ca.compare(0, 7, "no.cert") != 0) curl_easy_setopt(h, CURLOPT_CAINFO, certRoot);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  if (userCredentials) curl_easy_setopt(h, CURLOPT_USERPWD, userCredentials);
  if (proxyCredentials) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, proxyCredentials);

  const CURLcode rc = curl_easy_perform(h);
  // An HTTP error status is not a failure here, as CURLOPT_FAILONERROR is not set; this branch is
  // for connection, TLS and timeout errors.
  if (rc != CURLE_OK) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "DAS can not connect to SyncService/LDIF Server. curl_easy_perform encounters code<" << rc << ">");
    return 500;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // A server can answer 200 before it has taken the whole body, so success also needs the byte
    // count to match.
    if (static_cast<std::uint64_t>(uploaded) != size) {
      DAS_LOG(KxDASLogger::eSeverityError, "upload size,  actual <" << static_cast<double>(uploaded)
                                                                      << "> vs expecting <" << size << ">");
      return 500;
    }
    return 200;
  }
  DAS_LOG(KxDASLogger::eSeverityError, "curl response code <" << code << ">");
  return static_cast<unsigned short>(code);
}

KxDASSyncService::Request KxDASSyncService::MakeRequest(const std::string& strAddress, unsigned short usPort,
                                                        const std::string& strPath) {
  const KxDASIniParams& params = m_tConfig.GetIniParams();
  Request r;
  const bool https = params.IsDASEnabledHttps();
  r.url = std::string(https ? "https://" : "http://") + strAddress + ":" + std::to_string(usPort) + strPath;
  const std::string name = params.GetSyncAuthName(), password = params.GetSyncAuthPasswd();
  r.credentials = !name.empty() && !password.empty() ? name + ":" + password
                                                     : strAddress + ":" + std::to_string(usPort);
  const std::string proxyUser = params.GetSSProxyUser();
  if (!proxyUser.empty()) r.proxyCredentials = proxyUser + ":" + params.GetSSProxyPassword();
  if (https) {
    r.certFile = params.GetDASCertFile();
    r.certRoot = r.certFile.c_str();
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "URL is:" << r.url);
  DAS_LOG(KxDASLogger::eSeverityDebug, " Hostname is: <" << strAddress << ">");
  DAS_LOG(KxDASLogger::eSeverityDebug, "     Port is: <" << usPort << ">");
  return r;
}

KxDASSyncService::Result_t KxDASSyncService::SendFile(bool bPost, const std::string& strSSAddress,
                                                      unsigned short usSSPort, const std::string& strFolder,
                                                      const std::string& strFile) {
  if (!IsRunning()) return Success;
  if (strSSAddress.empty()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to send file: " << strFile << ". Sync.Service address is empty.");
    return NetworkProblem;
  }
  DAS_LOG(KxDASLogger::eSeverityInfo, "Sending file " << strFile << " at " << SyncNowText());
  Request r = MakeRequest(strSSAddress, usSSPort, "/users/" + strFile);
  // The parts are joined without a separator, so strFolder must end with one, as in "./diffs/".
  const std::string path = strFolder + strFile;
  std::uint64_t size = 0;
  try {
    size = KxFileSystem::GetFileSize(KxPath(path));
  } catch (const std::exception& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to send file: " << strFile << ". " << e.what());
    return FileCopyProblem;
  }
  // An empty file is refused before any connection is made.
  if (size == 0) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to send file: " << strFile << ". File has 0 size.");
    return FileCopyProblem;
  }
  std::string response;
  const unsigned short code =
      sendRequest(r.url.c_str(), bPost ? "POST" : "PUT", path.c_str(), r.certRoot,
                  r.credentials.empty() ? nullptr : r.credentials.c_str(),
                  r.proxyCredentials.empty() ? nullptr : r.proxyCredentials.c_str(), response);
  // Local failures inside sendRequest arrive here as 500 and are reported as ResponseProblem too.
  if (code != 200) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "Received bad response from Sync.Service: " << code);
    DAS_EVENT(0x315C0014, code);
    return ResponseProblem;
  }
  m_bFileIsSent = true;
  const std::string now = SyncNowText();
  DAS_LOG(KxDASLogger::eSeverityInfo, "File " << strFile << " is sent on " << now);
  DAS_EVENT(0x115C003E, makeWideString(strFile), makeWideString(now));
  return Success;
}

// Common end for unusable replies: logs, raises the event, marks the server status and returns
// TrSyncService so that GetLastStatus can return it directly.
KxDASSyncService::TransactionStatus_t KxDASSyncService::BadResponse(const std::string& strLine) {
  DAS_LOG(KxDASLogger::eSeverityError, "Received bad response from Sync.Service: " << strLine);
  DAS_EVENT(0x315C0014, makeWideString(strLine));
  m_tConfig.SetSSStatus(STATUS_OTHER);
  return TrSyncService;
}

KxDASSyncService::TransactionStatus_t KxDASSyncService::GetLastStatus(std::string& strLDIFile) {
  if (!IsRunning()) return TrSuccess;
  Request r = MakeRequest(m_tConfig.GetSyncServAddress(), m_tConfig.GetSyncServPort(), "/dasstatus");
  std::string response;
  const unsigned short code =
      sendRequest(r.url.c_str(), "GET", nullptr, r.certRoot, r.credentials.empty() ? nullptr : r.credentials.c_str(),
                  r.proxyCredentials.empty() ? nullptr : r.proxyCredentials.c_str(), response);
  if (code != 200) return BadResponse(SyncLine(response, 0));
  std::string bad;
  const TransactionStatus_t status = ParseStatus(response, strLDIFile, bad);
  if (status == TrSyncService) return BadResponse(bad);
  // A pending reply counts as a working server too. TrError leaves the stored status as it was.
  if (status != TrError) m_tConfig.SetSSStatus(STATUS_SUCCESS);
  return status;
}

// Expects "<word> status pending|success|fail" and, after fail, a second line "<word> file
// <name>". The first word of either line is not checked. For "x status fail" and "x file a.ldif"
// it returns TrError with strLDIFile "a.ldif"; other outcomes leave strLDIFile alone. strBadLine
// has a meaning only with TrSyncService.
KxDASSyncService::TransactionStatus_t KxDASSyncService::ParseStatus(const std::string& strBody,
                                                                    std::string& strLDIFile,
                                                                    std::string& strBadLine) {
  const std::string line1 = SyncLine(strBody, 0);
  strBadLine = line1;
  if (line1.empty()) return TrSyncService;
  const std::vector<std::string> words = SyncWords(line1);
  // Since each space ends a word, a doubled space shifts the words and the line is rejected.
  if (words.size() < 3 || words[1] != "status") return TrSyncService;
  if (words[2] == "pending") return TrPending;
  if (words[2] == "success") return TrSuccess;
  if (words[2] != "fail") return TrSyncService;
  const std::string line2 = SyncLine(strBody, 1);
  // From here on the second line is the one to report.
  strBadLine = line2;
  if (line2.empty()) return TrSyncService;
  const std::vector<std::string> fileWords = SyncWords(line2);
  if (fileWords.size() < 3 || fileWords[1] != "file") return TrSyncService;
  strLDIFile = fileWords[2];
  strBadLine.clear();
  return TrError;
}
