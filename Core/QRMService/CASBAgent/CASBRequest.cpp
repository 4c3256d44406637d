/*
 * Sends one JSON request over HTTP and keeps the reply for its checks. A derived class fills
 * m_body through SetBody, Execute stores the reply's code and text, and Parse turns that text into
 * m_parsedResponse, which the checks read. They must run in that order: until Parse succeeds on a
 * 200 reply the parsed value is null, so HasError and IsSuccessReply are false.
 */
#include "CASBRequest.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>

#include "KxHTTPConnection.h"

const std::string CASBRequest::STATUS_KEY = "status";
const std::string CASBRequest::DETAILS_KEY = "details";
const std::string CASBRequest::RESULT_KEY = "result";
const std::string CASBRequest::EMBEDDED_RESULT_KEY = "e_result";
const std::string CASBRequest::REQUEST_SUCCESS_VALUE = "success";
const std::string CASBRequest::TRUE_VALUE = "true";
const std::string CASBRequest::FALSE_VALUE = "false";

int CASBRequest::Execute(KxHTTPConnection& connection) {
  connection.SetPostRequest(m_body);
  connection.Send();
  // This tests the transfer only; Parse judges the HTTP code. The throw comes before the stores,
  // so a new request keeps code 0, which Parse rejects.
  if (connection.GetResponseResult() != KxHTTPConnection::HTTP_NO_ERROR) {
    throw std::logic_error(connection.GetResponseBody());
  }
  m_codeResponse = connection.GetResponseCode();
  m_strResponse = connection.GetResponseBody();
  return CASB::CASB_NO_ERROR;
}

int CASBRequest::Parse() {
  if (m_codeResponse == NO_CONTENT_CODE) return CASB::CASB_NO_ERROR;
  if (m_codeResponse != SUCCESS_CODE) return CASB::MSG_INVALID_RESPONSE;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  const char* begin = m_strResponse.data();
  try {
    // Empty text fails here, but a bare scalar such as 5 parses, so Member tests for an object
    // before it looks up a key.
    if (!reader->parse(begin, begin + m_strResponse.size(), &parsed, &errors)) return CASB::MSG_FORMAT_ERROR;
  } catch (const Json::Exception&) {
    // The reader throws rather than fails past its nesting limit.
    return CASB::MSG_FORMAT_ERROR;
  }
  m_parsedResponse.swap(parsed);
  return CASB::CASB_NO_ERROR;
}

const Json::Value& CASBRequest::Member(const Json::Value& value, const std::string& key) {
  // Static, so the returned reference stays valid after the call.
  static const Json::Value null;
  if (!value.isObject() || !value.isMember(key)) return null;
  return value[key];
}

std::string CASBRequest::Text(const Json::Value& value) {
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

bool CASBRequest::HasError() const { return Member(m_parsedResponse, "error").isString(); }

std::string CASBRequest::GetError() const {
  const Json::Value& error = Member(m_parsedResponse, "error");
  return error.isString() ? error.asString() : std::string();
}

bool CASBRequest::IsSuccessReply() const {
  const Json::Value& status = Member(m_parsedResponse, STATUS_KEY);
  // A string status proves the reply is an object, which isMember needs; keep this order.
  return status.isString() && status.asString() == REQUEST_SUCCESS_VALUE &&
         m_parsedResponse.isMember(DETAILS_KEY);
}

void CASBRequest::SetBody(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  m_body = Json::writeString(builder, value);
}
