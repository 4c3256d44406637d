#ifndef KXBLOCKENTRY_H
#define KXBLOCKENTRY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KxDisposition.h"
#include "KxInetAddress.h"
#include "KxUTF8String.h"
#include "cKXCategory.h"

// What the block pages need of one blocked request: filled once by the
// policy agent right after creation, then read by block-page handlers
// (only the quota page writes its page flag).
class KxBlockEntry {
 public:
  KxBlockEntry() = default;
  KxBlockEntry(const std::string& url, const std::string& embeddedUrl, const KxUTF8String& username,
               const std::string& keyword, const KxInetAddress& sourceIP)
      : m_url(url), m_embeddedUrl(embeddedUrl), m_username(username), m_keyword(keyword), m_sourceIP(sourceIP) {}
  virtual ~KxBlockEntry() = default;

  // Back to a new entry's values; the texts and lists keep their storage
  // (a string moved from an empty one keeps its own, a list does not).
  void Reset() {
    std::vector<cKXCategory> categories = std::move(m_categories);
    std::vector<cKXCategory> original = std::move(m_originalCategories);
    KxDisposition::TftList_t tftCodes = std::move(m_disposition.m_tftCodes);
    *this = KxBlockEntry();
    categories.clear();
    original.clear();
    tftCodes.clear();
    m_categories = std::move(categories);
    m_originalCategories = std::move(original);
    m_disposition.m_tftCodes = std::move(tftCodes);
  }

  const std::string& GetUrl() const { return m_url; }
  void SetUrl(const std::string& url) { m_url = url; }
  const std::string& GetEmbeddedUrl() const { return m_embeddedUrl; }
  void SetEmbeddedUrl(const std::string& url) { m_embeddedUrl = url; }
  const KxUTF8String& GetUsername() const { return m_username; }
  void SetUsername(const KxUTF8String& name) { m_username = name; }
  const std::string& GetKeyword() const { return m_keyword; }
  const KxInetAddress& GetSourceIP() const { return m_sourceIP; }
  void SetSourceIP(const KxInetAddress& address) { m_sourceIP = address; }
  const KxDisposition& GetDisposition() const { return m_disposition; }
  void SetDisposition(const KxDisposition& disposition) { m_disposition = disposition; }
  bool GetPageProcessed() const { return m_pageProcessed; }
  void SetPageProcessed(bool on) { m_pageProcessed = on; }
  // Sets the flag; true for the one caller that found it clear, also when
  // several threads race on a shared entry.
  bool MarkPageProcessed() { return !std::atomic_ref<bool>(m_pageProcessed).exchange(true); }
  std::string GetProtocol() const { return m_protocol; }
  void SetProtocol(const std::string& protocol) { m_protocol = protocol; }
  bool GetPasswordOverrideOn() const { return m_passwordOverride; }
  void SetPasswordOverride(bool on) { m_passwordOverride = on; }
  bool GetUserAccountOverrideOn() const { return m_userAccountOverride; }
  void SetUserAccountOverride(bool on) { m_userAccountOverride = on; }
  std::uint32_t GetUserAccountOverrideTimeout() const { return m_userAccountOverrideTimeout; }
  void SetUserAccountOverrideTimeout(std::uint32_t seconds) { m_userAccountOverrideTimeout = seconds; }
  const std::vector<cKXCategory>& GetCategories() const { return m_categories; }
  void SetCategories(const std::vector<cKXCategory>& categories) { m_categories = categories; }
  const std::vector<cKXCategory>& GetOriginalCategories() const { return m_originalCategories; }
  void SetOriginalCategories(const std::vector<cKXCategory>& categories) { m_originalCategories = categories; }

  // No override of a cloud-application block.
  bool IsPasswordOverrideAllowed() const {
    return m_passwordOverride && m_disposition.m_loggingDisposition != KxDisposition::CLOUD_APPLICATION_BLOCKED;
  }
  bool IsUserAccountOverrideAllowed() const {
    return m_userAccountOverride && m_disposition.m_loggingDisposition != KxDisposition::CLOUD_APPLICATION_BLOCKED;
  }

 private:
  std::string m_url;
  std::string m_embeddedUrl;
  KxUTF8String m_username;
  std::string m_keyword;
  std::string m_protocol;
  KxInetAddress m_sourceIP;
  KxDisposition m_disposition;
  bool m_pageProcessed = false;
  bool m_passwordOverride = false;
  bool m_userAccountOverride = false;
  std::uint32_t m_userAccountOverrideTimeout = 0;
  std::uint32_t m_userAccountOverrideDuration = 0;
  std::vector<cKXCategory> m_categories;
  std::vector<cKXCategory> m_originalCategories;
};

#endif
