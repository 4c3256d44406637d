#ifndef KXHTTPBLOCKPAGEHANDLER_H
#define KXHTTPBLOCKPAGEHANDLER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "KxBasicMessageFile.h"
#include "KxBlockMap.h"
#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxBStream;
class KxHttpRequest;

// The block-page template engine: the templates of the current language, each
// split into literal and token parts, the numbered message texts and the
// pages' character set. One process-wide instance (Itself()).
//
// Templates: a token is "$*KX_NAME*$"; the file is cut at every "$" and the
// dollar signs around tokens disappear, every other one stays.
//
// Rendering: sendPageParts renders one page for the block entry named by the
// request's "kx-session" under the engine's re-entrant lock (a whole page at
// a time; inline pages re-enter it on the same thread). Every token value
// that is text is written HTML-escaped (& < > " '), before the conversion to
// the page character set. A token that stands inside a quoted href value is
// percent-escaped instead (every byte but an ASCII letter or digit). The
// href scanner's state carries across parts and across renders, so templates
// must close every quoted href and must not put *KX_BLOCKMESSAGE_PAGE*,
// *KX_BLOCKOPTION_PAGE* or *KX_TOLMERIN_LINK_URL* inside a quoted href (use
// a frame src or an unquoted value).
//
// Threading: every public call is safe from any thread.
class KxHttpBlockPageHandler : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static const char* const BLOCK_PAGE_ROOT;    // "../BlockPages"
  static const char* const CUSTOM_DIRECTORY;   // "/Custom/"
  static const char* const DEFAULT_DIRECTORY;  // "/Default/"
  static const char* const MESSAGE_FILE_NAME;  // "messagefile.txt"
  static const char* const HTTPS_PREFIX;       // "https"
  // The online URL-analysis page of the analysis-link token.
  static const char* const TOLMERIN_LINK_BASE;

  static const char* const MASTER_KEY;
  static const char* const CONTINUE_KEY;
  static const char* const BLOCK_KEY;
  static const char* const MOREINFO_KEY;
  static const char* const QUOTA_KEY;
  static const char* const FRAME_KEY;
  static const char* const CASB_BLOCK_KEY;
  static const char* const CASB_MOREINFO_KEY;
  static const char* const WML_MASTER_KEY;
  static const char* const INLINE_BLOCK_KEY;
  static const char* const INLINE_CONTINUE_KEY;
  static const char* const INLINE_QUOTA_KEY;
  static const char* const INLINE_FRAME_KEY;

  enum Message {
    MSG_CATEGORY = 1,
    MSG_KEYWORD = 2,
    MSG_ALWAYS_BLOCKED = 3,
    MSG_PERMIT_LIST = 4,
    MSG_PASSWORD_ACCESS = 7,
    MSG_QUOTA_ACCESS = 8,
    MSG_ALWAYS_BLOCK = 9,
    MSG_CONTINUE = 10,
    MSG_CATEGORY_BLOCK = 11,
    MSG_CATEGORY_BLOCK_QUOTA = 12,
    MSG_ERROR = 29,
    MSG_INVALID_REQUEST = 30,
    MSG_SESSION_TIMEOUT = 31,
    MSG_FILE_TYPE = 38,
    MSG_BANDWIDTH = 39,
    MSG_FILE_TYPE_MORE_INFO = 40,
    MSG_NETWORK_BANDWIDTH_MORE_INFO = 41,
    MSG_PROTOCOL_BANDWIDTH_MORE_INFO = 42,
    MSG_PROTOCOL_BLOCKED = 43,
    MSG_INTERNET = 44,
    MSG_DALT_PASSWORD_BEGIN = 45,
    MSG_DALT_PASSWORD_END = 46,
    MSG_DALT_PASSWORD_NOT_SUPPORTED = 47,
    MSG_SECURE_MANUAL_AUTH_FAILED = 48,
    MSG_CAT_REASON_NONE = 51,
    MSG_POLICY_EXCEPTION_BLOCKED = 67,
    MSG_CLOUD_APP_REASON = 69,
    MSG_CLOUD_APP_BLOCKED = 70,
    MSG_CLOUD_APP_RISK_LOW = 71,
  };

  // Application events of the block pages (component MODULE_HTTP_AGENT).
  static constexpr unsigned MODULE_HTTP_AGENT = 0x14B8000;
  static constexpr std::uint32_t KX_MSG_GENERIC = 0x10010001;
  static constexpr std::uint32_t ERR_HTTP_AGENT_MISSING_BLOCK_PAGE = 0x314B0001;
  static constexpr std::uint32_t ERR_HTTP_AGENT_MISSING_MESSAGE_FILE = 0x314B0002;

  // Reads one template file into parts (see the class comment).
  class KxBlockPageFile {
   public:
    explicit KxBlockPageFile(const std::string& filename) { open(filename); }
    ~KxBlockPageFile() { close(); }
    void open(const std::string& filename);
    // Appends the parts read to `fileParts` and forgets them.
    void getFileParts(std::vector<std::string>& fileParts);
    void close();
    // The parts of a template text.
    static std::vector<std::string> Split(const std::string& content);

   private:
    std::ifstream m_blockFile;
    std::vector<std::string> m_fileParts;
  };

  KxHttpBlockPageHandler();
  ~KxHttpBlockPageHandler() override;
  KxHttpBlockPageHandler(const KxHttpBlockPageHandler&) = delete;
  KxHttpBlockPageHandler& operator=(const KxHttpBlockPageHandler&) = delete;

  static KxHttpBlockPageHandler& Itself();

  // Loads every page, the message file and the character set of
  // `languageCode` (falling back to "en"). A page found nowhere keeps what
  // it held, with the application event 0x314B0001.
  void loadBlockPageFiles(const std::string& languageCode);
  // Renders page `blockFile` for the request's block entry into `stream` and
  // flushes it; no status line, no headers.
  void sendPageParts(const std::string& blockFile, KxHttpRequest& request, KxBStream& stream);
  // A complete answer (status line, headers, page) whose body is message
  // `messageIndex`; flushes the stream.
  void GetErrorPage(KxHttpRequest& request, KxBStream& stream, int messageIndex);
  std::string getBlockPageCharSet();
  KxBasicMessageFile GetMessageFile();
  // The engine's lock (re-entrant): held for a whole page.
  KxCriticalSection& GetLock() { return m_lock; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The id that "kx-session" names: the first value read as strtoul reads
  // base 10 (blanks, a sign, digits); 0 when there are no digits.
  static unsigned long ReadSessionId(KxHttpRequest& request);
  // True when non-HTML block pages are allowed and the request accepts WML.
  static bool AcceptsWml(KxHttpRequest& request);
  // `text` with & < > " ' written as HTML character references.
  static std::string HtmlEscape(const std::string& text);
  // UTF-8 `text` in the character set `charset`; unchanged when the set is
  // UTF-8 or unknown.
  static std::string ToCharset(const std::string& utf8, const std::string& charset);

  std::uint32_t TotalRequests() const { return m_totalRequests; }
  std::uint32_t TotalErrors() const { return m_totalErrors; }
  std::string GetCurrentLanguage();
  // Tests: the parts of a loaded page; and a clean engine (no pages, no
  // messages, counters and scanner reset, "UTF8", "en").
  std::vector<std::string> GetPartsForTests(const std::string& key);
  void ResetForTests();
  void SetQuotaTimeRemainingForTests(short minutes);

 private:
  typedef std::map<std::string, std::vector<std::string>> fileMap_t;

  void LoadBlockPage(const std::string& language, const std::string& defaultLanguage, const std::string& key,
                     const std::string& fileName);
  KxErrorCode LoadMessageFile(const std::string& language, const std::string& defaultLanguage,
                              const std::string& fileName);
  // The first existing file of the search order, or "".
  static std::string FindFile(const std::string& language, const std::string& defaultLanguage,
                              const std::string& fileName);
  void setBlockPageCharSet();
  void scanPagePartForUrl(const std::string& filePart);
  void WriteSessionPage(KxBStream& stream, bool wml, int bodyMessage);
  static void WriteSessionPage(KxBStream& stream, bool wml, const std::string& title, const std::string& body,
                               const std::string& charset);

  // Tokens (KxHttpBlockPageTokens.cpp). Lock held.
  void handleToken(const std::string& token, KxHttpRequest& request, KxBStream& stream, bool& isSessionValid,
                   bool acceptsWmlContent);
  KxBlockMap::blockEntryRef_t checkReference(KxHttpRequest& request, KxBStream& stream, bool& isSessionValid);
  // Text tokens: escaped and converted here.
  void WriteText(KxBStream& stream, const std::string& utf8);
  void handleURL(const KxBlockEntry& entry, KxBStream& stream);
  void handleName(const KxBlockEntry& entry, KxBStream& stream, bool user);
  void handleWorkstation(const KxBlockEntry& entry, KxBStream& stream);
  void handleTolmerinLinkURL(const KxBlockEntry& entry, KxBStream& stream);
  void handleCGIData(const std::string& token, const KxBlockEntry& entry, KxHttpRequest& request,
                     KxBStream& stream);
  void handleBlockAfterPage(const std::string& token, const KxBlockEntry& entry, KxBStream& stream);
  void handleBlockAfterInlineText(const std::string& token, const KxBlockEntry& entry, KxHttpRequest& request,
                                  KxBStream& stream);
  void handleTopFrame(const KxBlockEntry& entry, KxBStream& stream);
  void handleUserAccountOverrideTimeout(const KxBlockEntry& entry, KxBStream& stream);
  void WriteCategoryName(const cKXCategory& category, const std::string& url, KxBStream& stream);
  std::string GetCategoryName(const cKXCategory& category, const std::string& url);
  short QuotaMinutesLeft(const KxBlockEntry& entry);

  // Texts from the message file (KxHttpBlockPageTexts.cpp). Lock held.
  // False for a token that is not one of them.
  bool HandleTextToken(const std::string& token, const KxBlockEntry& entry, KxHttpRequest& request,
                       KxBStream& stream, bool acceptsWmlContent);
  void handleBlockReason(const KxBlockEntry& entry, KxBStream& stream);
  void handleStaticBlockReason(const KxBlockEntry& entry, KxBStream& stream);
  void handleMoreInfo(const KxBlockEntry& entry, KxBStream& stream, bool acceptsWmlContent);
  void handleContQuotaTime(const KxBlockEntry& entry, KxBStream& stream);
  // Every placeholder of `text` replaced by its value (HTML-escaped),
  // scanning on after each inserted value.
  static std::string formatString(const std::string& text,
                                  const std::vector<std::pair<std::string, std::string>>& values);

  KxCriticalSection m_lock;
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_totalErrors{0};
  fileMap_t m_blockPageFileMap;
  short m_quotaTimeRemaining = 0;
  std::string m_blockPageCharSet = "UTF8";
  KxBasicMessageFile m_messageFile;
  bool m_inUrl = false;
  char m_UrlQuote = '\0';
  kstr::diag::KxLogger m_logger;
  std::string m_currentLanguage = "en";
};

#endif
