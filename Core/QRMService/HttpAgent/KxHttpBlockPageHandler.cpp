/*
 * Turns block page templates on disk into answers for blocked requests. loadBlockPageFiles reads
 * each template, cuts it at its "$" signs into text and "*KX_" tokens, and keeps the parts by page
 * key, along with the message texts and the character set. sendPageParts walks the parts of one
 * page for the session named in the request, copying text and passing tokens to handleToken.
 * Loading and that walk hold the same lock, so a page is not swapped while it is being sent. A
 * load has to come first, since a key without parts gives an empty body.
 */
#include "KxHttpBlockPageHandler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>

#include "KxApplication.h"
#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxHttpRequest.h"
#include "KxI18nDefs.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "Mutex.h"
#include "KxPath.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxUrl.h"
#include "ReverseDnsCache.h"

// Relative to the working directory of the process, so starting it from another folder changes
// where the templates are looked for.
const char* const KxHttpBlockPageHandler::BLOCK_PAGE_ROOT = "../BlockPages";
const char* const KxHttpBlockPageHandler::CUSTOM_DIRECTORY = "/Custom/";
const char* const KxHttpBlockPageHandler::DEFAULT_DIRECTORY = "/Default/";
const char* const KxHttpBlockPageHandler::MESSAGE_FILE_NAME = "messagefile.txt";
const char* const KxHttpBlockPageHandler::HTTPS_PREFIX = "https";
const char* const KxHttpBlockPageHandler::TOLMERIN_LINK_BASE = "https://urlanalysis.kestrion.invalid/blockpage.aspx";

const char* const KxHttpBlockPageHandler::MASTER_KEY = "master";
const char* const KxHttpBlockPageHandler::CONTINUE_KEY = "continueFrame";
const char* const KxHttpBlockPageHandler::BLOCK_KEY = "block";
const char* const KxHttpBlockPageHandler::MOREINFO_KEY = "moreInfo";
const char* const KxHttpBlockPageHandler::QUOTA_KEY = "quotaFrame";
const char* const KxHttpBlockPageHandler::FRAME_KEY = "blockFrame";
const char* const KxHttpBlockPageHandler::CASB_BLOCK_KEY = "casbBlock";
const char* const KxHttpBlockPageHandler::CASB_MOREINFO_KEY = "casbMoreInfo";
const char* const KxHttpBlockPageHandler::WML_MASTER_KEY = "wml-master";
const char* const KxHttpBlockPageHandler::INLINE_BLOCK_KEY = "inline-block";
const char* const KxHttpBlockPageHandler::INLINE_CONTINUE_KEY = "inline-continueFrame";
const char* const KxHttpBlockPageHandler::INLINE_QUOTA_KEY = "inline-quotaFrame";
const char* const KxHttpBlockPageHandler::INLINE_FRAME_KEY = "inline-blockFrame";

namespace KxHttpBlockPageHandlerFile {

const char* const kInspectName = "FilteringService.BlockPages.HttpBlockPageHandler";

struct PageRow {
  const char* key;
  const char* file;
};

// Ties each page key to its template file. loadBlockPageFiles walks this table, so a new page
// needs a row here before sendPageParts can find it by key.
const PageRow kPages[] = {
    {KxHttpBlockPageHandler::MASTER_KEY, "master.html"},
    {KxHttpBlockPageHandler::CONTINUE_KEY, "continueFrame.html"},
    {KxHttpBlockPageHandler::BLOCK_KEY, "block.html"},
    {KxHttpBlockPageHandler::MOREINFO_KEY, "moreInfo.html"},
    {KxHttpBlockPageHandler::QUOTA_KEY, "quotaFrame.html"},
    {KxHttpBlockPageHandler::FRAME_KEY, "blockFrame.html"},
    {KxHttpBlockPageHandler::CASB_BLOCK_KEY, "casbBlock.html"},
    {KxHttpBlockPageHandler::CASB_MOREINFO_KEY, "casbMoreInfo.html"},
    {KxHttpBlockPageHandler::WML_MASTER_KEY, "master.wml"},
    {KxHttpBlockPageHandler::INLINE_BLOCK_KEY, "block.inl"},
    {KxHttpBlockPageHandler::INLINE_CONTINUE_KEY, "continueframe.inl"},
    {KxHttpBlockPageHandler::INLINE_QUOTA_KEY, "quotaframe.inl"},
    {KxHttpBlockPageHandler::INLINE_FRAME_KEY, "blockframe.inl"},
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Changes ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of " href" (blank: any white space; letters in any case) at or
// after `from`, or npos.
std::size_t FindHref(const std::string& text, std::size_t from) {
  static const char kWord[] = "href";
  // The bound leaves room for the blank and four letters: the furthest character read is text[i +
  // 4].
  for (std::size_t i = from; i + 5 <= text.size(); ++i) {
    if (!Blank(text[i])) continue;
    bool match = true;
    for (std::size_t k = 0; k < 4 && match; ++k) match = Lower(text[i + 1 + k]) == kWord[k];
    if (match) return i;
  }
  return std::string::npos;
}

void SendEvent(std::uint32_t id, const std::string& argument) {
  // Without an application object there is no event log to write to, and the event is dropped.
  if (!KxApplication::Exists()) return;
  KxApplication::Itself()->Log(id, KxHttpBlockPageHandler::MODULE_HTTP_AGENT, __FILE__, __LINE__, -1)
      << argument << std::ends;
}

// Whether a loaded page holds "*KX_WORKSTATION*" (one engine per process);
// read without the engine's lock.
std::atomic<bool> g_namesWorkstation{false};

// Asks the reverse DNS cache for the name of session `id`'s client, so that
// the page, under the engine's lock, finds it there.
void WarmWorkstationName(unsigned long id) {
  if (id == 0) return;
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().GetBlockEntry(id);
  if (!entry) return;
  KxInetAddress address(entry->GetSourceIP());
  address.SetPort(0);
  std::string name;
  // The name itself is thrown away; the call is made only to fill the cache.
  ReverseDnsCache::Itself().GetHostname(address.ToString(), name);
}

}  // namespace KxHttpBlockPageHandlerFile

// ---------------------------------------------------------------------------
// Template files

void KxHttpBlockPageHandler::KxBlockPageFile::open(const std::string& filename) {
  // Cleared before the open, so a file that cannot be opened leaves no parts from an earlier one.
  m_fileParts.clear();
  // Binary mode keeps line ends as they are in the template, since the parts are sent as read.
  m_blockFile.open(filename, std::ios::in | std::ios::binary);
  if (!m_blockFile.is_open()) return;
  std::ostringstream content;
  content << m_blockFile.rdbuf();
  m_fileParts = Split(content.str());
}

// Appends to the caller's vector and moves the strings out, so a second call without another open
// adds nothing.
void KxHttpBlockPageHandler::KxBlockPageFile::getFileParts(std::vector<std::string>& fileParts) {
  for (std::string& part : m_fileParts) fileParts.push_back(std::move(part));
  m_fileParts.clear();
}

void KxHttpBlockPageHandler::KxBlockPageFile::close() {
  if (m_blockFile.is_open()) m_blockFile.close();
}

// Cuts at every "$" first, then puts back those that belong to the text. "a$*KX_URL*$b costs $5"
// is cut into "a", "*KX_URL*", "b costs " and "5"; the first two signs open and close the token
// and vanish, while the third is added back, giving "b costs $" and "5". Empty content gives one
// empty piece.
std::vector<std::string> KxHttpBlockPageHandler::KxBlockPageFile::Split(const std::string& content) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dollar = content.find('$', start);
    if (dollar == std::string::npos) {
      pieces.push_back(content.substr(start));
      break;
    }
    pieces.push_back(content.substr(start, dollar - start));
    start = dollar + 1;
  }
  // A "$" is part of the text unless it opens or closes a token.
  bool inToken = false;
  // Piece i follows the i-th "$", so each round decides about the sign in front of its piece.
  // Starting at 1 keeps pieces[i - 1] valid.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].size() >= 5 && pieces[i].compare(0, 4, "*KX_") == 0) {
      inToken = true;
    } else if (!inToken) {
      pieces[i - 1] += '$';
    } else {
      // This "$" closed the token, so it is dropped, and the next one counts as text again unless
      // it opens another token.
      inToken = false;
    }
  }
  return pieces;
}

// ---------------------------------------------------------------------------

KxHttpBlockPageHandler::KxHttpBlockPageHandler() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpBlockPageHandlerFile::kInspectName, this);
}

KxHttpBlockPageHandler::~KxHttpBlockPageHandler() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpBlockPageHandlerFile::kInspectName, this);
}

KxHttpBlockPageHandler& KxHttpBlockPageHandler::Itself() {
  // The engine is created on first use, which C++ makes safe between threads, and is not deleted
  // here, so it outlives static objects destroyed at exit.
  static KxHttpBlockPageHandler* engine = new KxHttpBlockPageHandler();
  return *engine;
}

// The language outranks the folder. For "fr" with default "en" the order is fr/Custom, fr/Default,
// en/Custom, en/Default, so a stock French page is preferred to a customised English one. Returns
// an empty string when no folder has the file.
std::string KxHttpBlockPageHandler::FindFile(const std::string& language, const std::string& defaultLanguage,
                                             const std::string& fileName) {
  std::vector<std::string> languages{language};
  // Skipped when both languages are the same, which would only check the same two folders twice.
  if (language != defaultLanguage) languages.push_back(defaultLanguage);
  for (const std::string& lang : languages) {
    for (const char* folder : {CUSTOM_DIRECTORY, DEFAULT_DIRECTORY}) {
      const std::string path = std::string(BLOCK_PAGE_ROOT) + "/" + lang + folder + fileName;
      try {
        if (KxFileSystem::Exists(KxPath(path))) return path;
      } catch (const KxException&) {
        // Unreadable folder: as if the file were not there.
      }
    }
  }
  return std::string();
}

void KxHttpBlockPageHandler::loadBlockPageFiles(const std::string& languageCode) {
  // Held over all the file reading, so pages wait until the whole set is loaded.
  kstr::Lock<KxCriticalSection> lock(m_lock);
  m_currentLanguage = languageCode;
  // Reset before the pages are read, because LoadBlockPage only ever sets the flag.
  KxHttpBlockPageHandlerFile::g_namesWorkstation = false;
  std::string defaultLanguage;
  if (!KxI18nDefs::LanguageEnumFromVal(0, defaultLanguage) || defaultLanguage.empty()) defaultLanguage = "en";
  for (const KxHttpBlockPageHandlerFile::PageRow& row : KxHttpBlockPageHandlerFile::kPages) {
    LoadBlockPage(languageCode, defaultLanguage, row.key, row.file);
  }
  if (LoadMessageFile(languageCode, defaultLanguage, MESSAGE_FILE_NAME) != 0) {
    KxHttpBlockPageHandlerFile::SendEvent(ERR_HTTP_AGENT_MISSING_MESSAGE_FILE, MESSAGE_FILE_NAME);
  }
  // Has to follow the page loop, as it reads the character set out of the master page's parts.
  setBlockPageCharSet();
}

void KxHttpBlockPageHandler::LoadBlockPage(const std::string& language, const std::string& defaultLanguage,
                                           const std::string& key, const std::string& fileName) {
  const std::string path = FindFile(language, defaultLanguage, fileName);
  // A missing template is reported and the others still load. Returning before the erase below
  // keeps whatever was stored under this key earlier.
  if (path.empty()) {
    KxHttpBlockPageHandlerFile::SendEvent(ERR_HTTP_AGENT_MISSING_BLOCK_PAGE, fileName);
    return;
  }
  std::vector<std::string> parts;
  KxBlockPageFile file(path);
  file.getFileParts(parts);
  // Split leaves a token as a part of its own without the "$" signs, so comparing whole parts is
  // enough.
  if (std::find(parts.begin(), parts.end(), "*KX_WORKSTATION*") != parts.end()) {
    KxHttpBlockPageHandlerFile::g_namesWorkstation = true;
  }
  // emplace does not replace an existing entry, so without the erase a reload would keep the old
  // parts.
  m_blockPageFileMap.erase(key);
  m_blockPageFileMap.emplace(key, std::move(parts));
}

KxErrorCode KxHttpBlockPageHandler::LoadMessageFile(const std::string& language, const std::string& defaultLanguage,
                                                    const std::string& fileName) {
  const std::string path = FindFile(language, defaultLanguage, fileName);
  if (path.empty()) return ERR_HTTP_AGENT_MISSING_MESSAGE_FILE;
  return m_messageFile.Load(path);
}

// Takes the character set name from the master page. From "charset=utf-8\">" the seven letters and
// "=" are removed, and the text up to the quote, "utf-8", is kept. Only the first "charset" of a
// part is tried, in lower case; if no part yields a name, "UTF8" is used. The caller must hold the
// lock.
void KxHttpBlockPageHandler::setBlockPageCharSet() {
  for (const std::string& part : m_blockPageFileMap[MASTER_KEY]) {
    std::size_t at = part.find("charset");
    if (at == std::string::npos) continue;
    std::string rest = part.substr(at + 7);
    std::size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == '=')) ++skip;
    rest.erase(0, skip);
    // charset="utf-8": the opening quote is not part of the name.
    if (!rest.empty() && rest[0] == '"') rest.erase(0, 1);
    const std::size_t quote = rest.find('"');
    // With no closing quote in this part the end of the name is unknown, so the search goes on in
    // the next part.
    if (quote == std::string::npos) continue;
    rest.resize(quote);
    const std::size_t space = rest.find(' ');
    if (space != std::string::npos) rest.resize(space);
    m_blockPageCharSet = rest;
    return;
  }
  m_blockPageCharSet = "UTF8";
}

// ---------------------------------------------------------------------------
// Rendering

unsigned long KxHttpBlockPageHandler::ReadSessionId(KxHttpRequest& request) {
  const std::string text = request.getCgi().getFirstValue("kx-session");
  // strtoul gives 0 for empty or non-numeric text, which the callers treat as no session. It stops
  // at the first non-digit, so "12abc" reads as 12.
  return std::strtoul(text.c_str(), nullptr, 10);
}

// WML is sent only if the setting allows it and the client's accept header names that type;
// otherwise the answer is HTML.
bool KxHttpBlockPageHandler::AcceptsWml(KxHttpRequest& request) {
  return KxQRMSvrIniParameters::getAllowNonHTMLBlockPage() &&
         request.getHeader("accept").find("text/vnd.wap.wml") != std::string::npos;
}

// Tracks whether the page text sent so far ends inside a quoted href value. In "<a href=\"" the
// blank is at 2, so pos moves to 7, the "=", then to 8, the quote, and m_inUrl is set. The state
// is kept in members because the value often runs on into a token and closes in a later part.
void KxHttpBlockPageHandler::scanPagePartForUrl(const std::string& filePart) {
  std::size_t pos = 0;
  while (pos < filePart.size()) {
    if (m_inUrl) {
      // Only the kind of quote that opened the value closes it, so an apostrophe inside a
      // double-quoted link does not end it.
      const std::size_t end = filePart.find(m_UrlQuote, pos);
      if (end == std::string::npos) return;
      m_inUrl = false;
      pos = end + 1;
      continue;
    }
    const std::size_t href = KxHttpBlockPageHandlerFile::FindHref(filePart, pos);
    if (href == std::string::npos) return;
    pos = href + 5;
    while (pos < filePart.size() && KxHttpBlockPageHandlerFile::Blank(filePart[pos])) ++pos;
    // An href without "=" has no value; the search resumes after it.
    if (pos >= filePart.size() || filePart[pos] != '=') continue;
    ++pos;
    while (pos < filePart.size() && KxHttpBlockPageHandlerFile::Blank(filePart[pos])) ++pos;
    // Unquoted values are not tracked, so a token in one is written without URL escaping.
    if (pos < filePart.size() && (filePart[pos] == '"' || filePart[pos] == '\'')) {
      m_inUrl = true;
      m_UrlQuote = filePart[pos];
      ++pos;
    }
  }
}

void KxHttpBlockPageHandler::sendPageParts(const std::string& blockFile, KxHttpRequest& request, KxBStream& stream) {
  // The workstation name is asked of the reverse DNS cache before the lock,
  // so a slow resolver delays only this page.
  if (KxHttpBlockPageHandlerFile::g_namesWorkstation.load()) {
    KxHttpBlockPageHandlerFile::WarmWorkstationName(ReadSessionId(request));
  }
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // Counted before the checks below, so requests that end in an error are in the total as well.
  ++m_totalRequests;
  const std::string sessionText = request.getCgi().getFirstValue("kx-session");
  const unsigned long id = std::strtoul(sessionText.c_str(), nullptr, 10);
  if (id == 0) {
    stream << "Invalid request";
    stream.Flush();
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "blockEntryId == 0");
    ++m_totalErrors;
    return;
  }
  const bool acceptsWmlContent = AcceptsWml(request);
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().GetBlockEntry(id);
  if (!entry) {
    // The lock is already held here, so the overload that reads the members directly is used.
    // GetErrorPage would lock again and write a second header.
    WriteSessionPage(stream, acceptsWmlContent, MSG_SESSION_TIMEOUT);
    stream.Flush();
    ++m_totalErrors;
    return;
  }
  // Worked out once per page, before the parts are rendered, and only for the two quota pages.
  if (blockFile == QUOTA_KEY || blockFile == INLINE_QUOTA_KEY) {
    m_quotaTimeRemaining = QuotaMinutesLeft(*entry);
  }
  // The lock is held for the whole page and only loading changes the map, so
  // the parts are read in place.
  static const std::vector<std::string> kNoParts;
  const fileMap_t::const_iterator page = m_blockPageFileMap.find(blockFile);
  // An unknown key, or a page that was not loaded, sends an empty body rather than failing.
  const std::vector<std::string>& parts = page == m_blockPageFileMap.end() ? kNoParts : page->second;
  for (const std::string& part : parts) {
    // Runs before the part is written, so that m_inUrl already tells whether a following token
    // stands inside a link.
    scanPagePartForUrl(part);
    // Split does not check the closing "*", so a part such as "*KX_ABC" is told apart here and
    // sent as plain text.
    const bool token = part.size() >= 5 && part.compare(0, 4, "*KX_") == 0 && part.back() == '*';
    if (!token) {
      stream << part;
      continue;
    }
    bool isSessionValid = true;
    // Inside a link the value has to be escaped as a whole, so the token is rendered into a string
    // first. Elsewhere it goes straight to the client.
    if (m_inUrl) {
      std::string value;
      KxStringDevice device(value);
      {
        KxBStream inner(device);
        handleToken(part, request, inner, isSessionValid, acceptsWmlContent);
        // Flushed before value is read, so that the string holds the whole output of the token.
        inner.Flush();
      }
      std::string escaped;
      stream << KxUrl::escapeString(value, escaped);
    } else {
      handleToken(part, request, stream, isSessionValid, acceptsWmlContent);
    }
    if (!isSessionValid) {
      // The number itself is a secret: masked as traces mask it.
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Invalid session: ****");
      // The text already written stays; the rest of the page is left out.
      break;
    }
  }
  stream.Flush();
}

// Reads the message file and character set without locking, so the caller must hold the lock.
void KxHttpBlockPageHandler::WriteSessionPage(KxBStream& stream, bool wml, int bodyMessage) {
  WriteSessionPage(stream, wml, m_messageFile.Get(MSG_ERROR), m_messageFile.Get(bodyMessage), m_blockPageCharSet);
}

void KxHttpBlockPageHandler::WriteSessionPage(KxBStream& stream, bool wml, const std::string& title,
                                              const std::string& body, const std::string& charset) {
  if (wml) {
    stream << "<wml>\n"
           << "<card id=\"c1\" title=\"" << title << "\">"
           << "<p>\n"
           << body << "\n</p>\n</card>\n</wml>";
    return;
  }
  // Well formed, as the shipped pages are: the character set inside the
  // content attribute.
  stream << "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n"
         << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" << charset << "\">\r\n"
         << "<title>" << title << "</title>\r\n</head>\r\n<body>\r\n"
         << "<h1>" << body << "</h1>\r\n"
         << "</body>\r\n</html>\r\n";
}

// Writes a complete answer, status line included, unlike sendPageParts. The messages and character
// set are copied under the lock and the writing is done without it, so a slow client does not hold
// up other pages. Must not be called with the lock held by code that relies on that.
void KxHttpBlockPageHandler::GetErrorPage(KxHttpRequest& request, KxBStream& stream, int messageIndex) {
  KxBasicMessageFile messages = GetMessageFile();
  const std::string charset = getBlockPageCharSet();
  if (AcceptsWml(request)) {
    stream << "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n"
           << "<?xml version=\"1.0\"?>\n"
           << "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\n";
    WriteSessionPage(stream, true, messages.Get(MSG_ERROR), messages.Get(messageIndex), charset);
  } else {
    stream << "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    WriteSessionPage(stream, false, messages.Get(MSG_ERROR), messages.Get(messageIndex), charset);
  }
  stream.Flush();
}

std::string KxHttpBlockPageHandler::getBlockPageCharSet() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_blockPageCharSet;
}

KxBasicMessageFile KxHttpBlockPageHandler::GetMessageFile() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_messageFile;
}

std::string KxHttpBlockPageHandler::GetCurrentLanguage() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_currentLanguage;
}

// Each input character is replaced once, so the "&" of a new entity is not escaped again: a<b
// becomes a&lt;b. Text that is already escaped does change, as &amp; becomes &amp;amp;. Bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string KxHttpBlockPageHandler::HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string KxHttpBlockPageHandler::ToCharset(const std::string& utf8, const std::string& charset) {
  std::string upper;
  for (char c : charset) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // The name is compared in upper case, so "utf-8" from a template matches. UTF-8 and an empty
  // name need no conversion.
  if (upper.empty() || upper == "UTF8" || upper == "UTF-8") return utf8;
  try {
    std::string out;
    KxIString(utf8, "UTF8").GetString(out, charset.c_str());
    return out;
  } catch (const KxException&) {
    return utf8;  // a character set iconv does not know: the bytes as they are
  }
}

void KxHttpBlockPageHandler::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "HttpBlockPageHandler\r\n";
  // Errors are printed only at the error and detail levels; a level not named here prints just the
  // heading.
  if (level == eGeneral) {
    stream << "  total requests: " << m_totalRequests << "\r\n\r\n";
  } else if (level == eErrors || level == eDetails) {
    stream << "  total errors: " << m_totalErrors << "\r\n"
           << "  total requests: " << m_totalRequests << "\r\n\r\n";
  }
}

void KxHttpBlockPageHandler::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_totalErrors", std::to_string(m_totalErrors));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}

std::vector<std::string> KxHttpBlockPageHandler::GetPartsForTests(const std::string& key) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  auto it = m_blockPageFileMap.find(key);
  // Returns a copy, so the caller can read it after the lock is released. Looking up with find
  // keeps an unknown key from being added to the map.
  return it == m_blockPageFileMap.end() ? std::vector<std::string>() : it->second;
}

void KxHttpBlockPageHandler::ResetForTests() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  m_totalRequests = 0;
  m_totalErrors = 0;
  m_blockPageFileMap.clear();
  m_quotaTimeRemaining = 0;
  m_blockPageCharSet = "UTF8";
  m_messageFile = KxBasicMessageFile();
  m_inUrl = false;
  m_UrlQuote = '\0';
  m_currentLanguage = "en";
}

void KxHttpBlockPageHandler::SetQuotaTimeRemainingForTests(short minutes) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // Sending a quota page for a live session overwrites this value.
  m_quotaTimeRemaining = minutes;
}
