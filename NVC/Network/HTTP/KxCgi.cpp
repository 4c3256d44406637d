/*
 * Turns query text or a form body into an ordered parameter list and renders that list back as
 * query text. Parsing splits on "&" and then "=", unescapes both sides and appends to m_params; a
 * wrapper parameter is Base64-decoded and parsed again, so its content takes the wrapper's place
 * in the order. Lookups scan the list from the front.
 */
#include "KxCgi.h"

#include <algorithm>
#include <ostream>

#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxTokenizer.h"
#include "KxUrl.h"

namespace {
const char kWrapperName[] = "kx-encdata";
}

KxCgi::KxCgi() = default;

KxCgi::~KxCgi() = default;

void KxCgi::parse(const std::string& data, bool encryptedData) {
  if (data.empty()) return;
  std::vector<std::string> pieces;
  KxTokenizer::Tokenize(data.begin(), data.end(), '&', pieces, false);
  std::vector<std::string> parts;
  for (const std::string& piece : pieces) {
    KxTokenizer::Tokenize(piece.begin(), piece.end(), '=', parts, false);
    if (parts.empty()) continue;
    // Fresh strings for each piece, because unescapeString appends to its output.
    std::string name, value;
    unescapeString(parts[0], name);
    // Only the second part counts: "k=a=b=c" stores "a", so an "=" inside a value must arrive as
    // %3D. Without any "=" the value stays empty.
    if (parts.size() > 1) unescapeString(parts[1], value);
    if (name == kWrapperName) {
      std::string decoded;
      KxBase64Decoder::decode(value, decoded);  // undecodable text yields nothing
      // The decoded text is treated like any query text, so a wrapper inside it is opened too, and
      // its parameters are marked encrypted whatever `encryptedData` was.
      parse(decoded, true);
    } else {
      m_params.push_back(valueType_t{std::move(name), std::move(value), encryptedData});
    }
  }
}

bool KxCgi::parseData(const std::string& data) {
  parse(data, false);
  return true;
}

bool KxCgi::parseData(KxBStream& stream, int contentLength) {
  // Checked before the buffer is made: a negative length would turn into a huge size_t.
  if (contentLength < 1 || contentLength > kMaxContentLength) return false;
  std::string body(static_cast<size_t>(contentLength), '\0');
  if (!stream.ReadExactly(&body[0], body.size())) return false;
  parse(body, false);
  return true;
}

std::string KxCgi::getFirstValue(const std::string& name) const {
  for (const auto& p : m_params)
    if (p.name == name) return p.value;
  return std::string();
}

void KxCgi::getAllValues(const std::string& name, std::vector<std::string>& values) const {
  for (const auto& p : m_params)
    if (p.name == name) values.push_back(p.value);
}

// Reports on the first match, the same entry whose value getFirstValue returns.
bool KxCgi::isValueEncrypted(const std::string& name) {
  for (const auto& p : m_params)
    if (p.name == name) return p.encrypted;
  return false;
}

void KxCgi::addParameter(const std::string& name, const std::string& value, bool valueIsEncrypted) {
  m_params.push_back(valueType_t{name, value, valueIsEncrypted});
}

void KxCgi::removeName(const std::string& name) {
  m_params.erase(std::remove_if(m_params.begin(), m_params.end(),
                                [&](const valueType_t& p) { return p.name == name; }),
                 m_params.end());
}

std::string KxCgi::createCgiString(bool escapeData, bool encryptEntireString, bool prependCgiName,
                                   bool reEscapePostEncryption) {
  std::string text;
  for (size_t i = 0; i < m_params.size(); ++i) {
    if (i) text += '&';
    if (escapeData) {
      escapeString(m_params[i].name, text);
      text += '=';
      escapeString(m_params[i].value, text);
    } else {
      text += m_params[i].name + "=" + m_params[i].value;
    }
  }
  if (!encryptEntireString) return text;
  std::string encoded = KxBase64Decoder::encode(text, false);
  // Base64 text may hold "+", "/" and "=". Parsing would read "+" as a space and "=" as a
  // separator, so text meant for a query needs this second escape.
  if (reEscapePostEncryption) {
    std::string escaped;
    encoded = escapeString(encoded, escaped);
  }
  // Added after the escape, so the "=" of the prefix stays a separator.
  if (prependCgiName) encoded = std::string(kWrapperName) + "=" + encoded;
  return encoded;
}

std::string KxCgi::getCgiString() {
  std::string out;
  for (const auto& p : m_params)
    out += "name=" + p.name + " value=" + p.value + " encrypted?=" + (p.encrypted ? "true" : "false") + "\n";
  return out;
}

void KxCgi::print(std::ostream& stream) const {
  for (const auto& p : m_params)
    stream << "name=" << p.name << " value=" << p.value << " encrypted?=" << p.encrypted << std::endl;
}

std::ostream& operator<<(std::ostream& stream, const KxCgi& cgi) {
  cgi.print(stream);
  return stream;
}

std::string& KxCgi::escapeString(const std::string& data, std::string& output) {
  return KxUrl::escapeString(data, output);
}

std::string& KxCgi::unescapeString(const std::string& data, std::string& output) {
  return KxUrl::unescapeString(data, output);
}
