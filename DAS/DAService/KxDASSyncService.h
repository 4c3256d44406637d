#ifndef KXDASSYNCSERVICE_H
#define KXDASSYNCSERVICE_H

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

class KxPath;

class KxDASConfig;

// The directory agent's client of the synchronisation service: uploads one
// LDIF file per request ("POST" for the post file, "PUT" for a change file)
// and asks for the status of the last delivery. Each request is one libcurl
// transfer on the calling thread. A process-wide run gate (Start, Stop)
// turns every operation into its success value without a request.
//
// Transfers are bounded (connect time-out, and a low-speed limit of 1 byte
// per second over the read/write time-out). Under HTTPS the service's
// certificate is always verified (HttpsCertFile as CA file, else the
// system's trust store) and so is its host name unless
// HttpsVerifyHostName=0. Libcurl's verbose output goes to the "DAS" logger
// at debug with credentials masked. Instances are short-lived; the
// configuration must outlive them.
class KxDASSyncService {
 public:
  enum Result_t {
    Failure = 0,
    Success = 1,
    NetworkProblem = 2,
    ResponseProblem = 3,
    FileDeleteProblem = 4,
    FileCopyProblem = 5
  };
  enum TransactionStatus_t { TrSuccess = 0, TrError = 1, TrPending = 2, TrNetwork = 3, TrSyncService = 4 };

  explicit KxDASSyncService(KxDASConfig& rDASConfig);
  virtual ~KxDASSyncService() = default;
  KxDASSyncService(const KxDASSyncService&) = delete;
  KxDASSyncService& operator=(const KxDASSyncService&) = delete;

  static void Start();
  // Closes the gate and ends a sending pass's wait between attempts.
  static void Stop();
  static bool IsRunning();
  // The gate closed and host-name checking back to its load value (tests).
  static void ResetForTests();

  // One transfer: the HTTP status code, or 500 for a local failure.
  // `certRoot` null: plain HTTP; otherwise HTTPS, verified against it as CA
  // file unless it is empty or begins with "no.cert" (system trust store).
  unsigned short sendRequest(const char* reqUrl, const char* reqMethod, const char* reqUploadFile,
                             const char* certRoot, const char* userCredentials, const char* proxyCredentials,
                             std::string& response_txt);
  static std::size_t write_callback(void* ptr, std::size_t size, std::size_t nmemb, std::string* stream);

  Result_t SendFile(bool bPost, const std::string& strSSAddress, unsigned short usSSPort,
                    const std::string& strFolder, const std::string& strFile);
  TransactionStatus_t GetLastStatus(std::string& strLDIFile);
  // Reads a status body: TrSuccess, TrPending, or TrError with the failed
  // file in `strLDIFile`; TrSyncService with the offending line in
  // `strBadLine` for anything else.
  static TransactionStatus_t ParseStatus(const std::string& strBody, std::string& strLDIFile,
                                         std::string& strBadLine);

  // One sending pass: the post file, then the change files, each delivered
  // file backed up and deleted; attempted again while it ends with
  // NetworkProblem, up to SyncServiceRetryCount attempts, waiting
  // SyncServiceRetryInterval between two attempts (not after the last).
  Result_t Send();
  Result_t SendPostFile(const std::string& strDiffFolder, const std::string& strPostFolder,
                        const std::string& strSSAddress, unsigned short usSSPort, bool& bSendDiffFiles);
  Result_t SendDiffFiles(const std::string& strDiffFolder, const std::string& strSSAddress, unsigned short usSSPort);
  static Result_t GetPostFileName(const std::string& strDiffFolder, const std::string& strPostFolder, bool bCreate,
                                  std::string& strResult, bool& bCreated, std::vector<KxPath>& tFiles);

  bool m_bFileIsSent = false;

 private:
  struct Request {
    std::string url, credentials, proxyCredentials;
    const char* certRoot = nullptr;
    std::string certFile;
  };
  Request MakeRequest(const std::string& strAddress, unsigned short usPort, const std::string& strPath);
  TransactionStatus_t BadResponse(const std::string& strLine);

  KxDASConfig& m_tConfig;
  static std::atomic<bool> m_bRunning;
  static std::atomic<bool> m_bVerifyHostName;
};

#endif
