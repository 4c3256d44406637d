#ifndef RULEDESK_URLSCOMMANDBASE_H
#define RULEDESK_URLSCOMMANDBASE_H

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
      : CategoryCommandBase(name), m_urls(urls) {}
  explicit UrlsCommandBase(const ApiDefinitions::CATEGORY_ID& id) : CategoryCommandBase(id) {}
  UrlsCommandBase(const ApiDefinitions::CATEGORY_ID& id, const ApiDefinitions::Urls_t& urls)
      : CategoryCommandBase(id), m_urls(urls) {}

  ACTION_t GetAction() const override { return BASE; }

  const ApiDefinitions::Urls_t& GetUrls() const { return m_urls; }
  // Trims blanks, drops trailing '/' and '\', lower-cases; a URL without a
  // protocol is stored once per protocol of s_protocols.
  void AddUrl(const std::string& url);
  // Whole-text match of urlRegex (case-insensitive); "*" too for a delete.
  bool ValidUrl(const std::string& url) const;

  static const std::string urlRegex;
  static const std::string s_protocols[3];
  static const uint16_t s_numProtocols;

 private:
  ApiDefinitions::Urls_t m_urls;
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
