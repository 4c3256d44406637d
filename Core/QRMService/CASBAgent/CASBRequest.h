#ifndef CASBREQUEST_H
#define CASBREQUEST_H

#include <json/value.h>

#include <string>

#include "CASBStatusCodes.h"

class KxHTTPConnection;

// One exchange with the cloud-application agent: a JSON body POSTed to the
// request's path, the reply's HTTP code and text, the parsed reply and its
// check. Used as an automatic object of its own class, one per call.
// Nothing here lets a JSON library exception out: a member of an unexpected
// type fails the reply's check.
class CASBRequest {
 public:
  static const std::string STATUS_KEY;
  static const std::string DETAILS_KEY;
  static const std::string RESULT_KEY;
  static const std::string EMBEDDED_RESULT_KEY;
  static const std::string REQUEST_SUCCESS_VALUE;
  static const std::string TRUE_VALUE;
  static const std::string FALSE_VALUE;
  static constexpr int SUCCESS_CODE = 200;
  static constexpr int NO_CONTENT_CODE = 204;

  explicit CASBRequest(const std::string& path) : m_path(path) {}

  // Posts m_body on a connected connection and stores the reply; 0. A
  // transfer failure throws std::logic_error with the failure text.
  int Execute(KxHTTPConnection& connection);
  // 204: 0; another code than 200: 2; 200: 0 when the text is JSON, else 1.
  int Parse();
  // The reply check; each request class has its own.
  virtual int Verify() { return CASB::NOT_IMPLEMENTED; }
  // The reply is an object with a string member "error".
  bool HasError() const;
  std::string GetError() const;

  const std::string& GetPath() const { return m_path; }
  const std::string& GetBody() const { return m_body; }
  int GetResponseCode() const { return m_codeResponse; }
  const std::string& GetResponse() const { return m_strResponse; }

 protected:
  ~CASBRequest() = default;
  // Writes `value` with indentation into m_body.
  void SetBody(const Json::Value& value);
  // The reply is an object whose "status" is "success" and which has "details".
  bool IsSuccessReply() const;
  // `value[key]` when `value` is an object that has it, else null.
  static const Json::Value& Member(const Json::Value& value, const std::string& key);
  // A scalar as text; anything else reads as empty.
  static std::string Text(const Json::Value& value);

  const std::string& m_path;
  std::string m_body;
  int m_codeResponse = 0;
  std::string m_strResponse;
  Json::Value m_parsedResponse;
};

#endif
