#ifndef RULEDESK_URLSCOMMANDBASE_H
#define RULEDESK_URLSCOMMANDBASE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ApiDefinitions.h"
#include "CategoryCommandBase.h"

// A command over URLs of one category. AddUrl normalises and checks each
// entry; a rejected one is recorded in the result text, never thrown.
class UrlsCommandBase : public CategoryCommandBase {
 public:
  explicit UrlsCommandBase(const std::string& name) : CategoryCommandBase(name) {}
  UrlsCommandBase(const std::string& name, const ApiDefinitions::Urls_t& urls)
      : CategoryCommandBase(name), m_urls(urls), m_requested(urls.size()) {}
  explicit UrlsCommandBase(const ApiDefinitions::CATEGORY_ID& id) : CategoryCommandBase(id) {}
  UrlsCommandBase(const ApiDefinitions::CATEGORY_ID& id, const ApiDefinitions::Urls_t& urls)
      : CategoryCommandBase(id), m_urls(urls), m_requested(urls.size()) {}

  ACTION_t GetAction() const override { return BASE; }

  const ApiDefinitions::Urls_t& GetUrls() const { return m_urls; }
  // URLs as the request gave them (one without a protocol counts once,
  // though it is stored once per protocol).
  std::size_t GetRequestedCount() const { return m_requested; }
  // Trims blanks, drops trailing '/' and '\', lower-cases; a URL without a
  // protocol is stored once per protocol of s_protocols.
  void AddUrl(const std::string& url);
  // Whole-text match of urlRegex (case-insensitive); "*" too for a delete.
  // Linear in the length of `url`, whatever it holds.
  bool ValidUrl(const std::string& url) const;

  static const std::string urlRegex;
  static const std::string s_protocols[3];
  static const uint16_t s_numProtocols;

 private:
  ApiDefinitions::Urls_t m_urls;
  std::size_t m_requested = 0;
};

class AddUrlsCommand : public UrlsCommandBase {
 public:
  using UrlsCommandBase::UrlsCommandBase;
  ACTION_t GetAction() const override { return ADD_URLS; }
};

class DeleteUrlsCommand : public UrlsCommandBase {
 public:
  using UrlsCommandBase::UrlsCommandBase;
  ACTION_t GetAction() const override { return DELETE_URLS; }
};

#endif
