#ifndef KXCGI_H
#define KXCGI_H

#include <iosfwd>
#include <string>
#include <vector>

class KxBStream;

// The name/value parameters of one HTTP request (query text or form body), in
// arrival order; a name may occur more than once. Parameters that arrived
// inside a Base64 "kx-encdata" wrapper are marked encrypted (the wrapper is
// only Base64, nothing is enciphered). Malformed text never fails. One
// request, one thread: no locking.
class KxCgi {
 public:
  struct valueType_t {
    std::string name;   // unescaped
    std::string value;  // unescaped
    bool encrypted;     // came out of a "kx-encdata" wrapper
  };
  typedef std::vector<valueType_t> cgiVector_t;

  // Form bodies longer than this are refused.
  static const int kMaxContentLength = 0x20000;

  KxCgi();
  virtual ~KxCgi();

  // Adds the parameters of `data` ("a=1&b=2"), marked `encryptedData`; a
  // "kx-encdata" parameter is decoded and its content added as encrypted.
  void parse(const std::string& data, bool encryptedData);
  virtual bool parseData(const std::string& data);  // parse(data, false); true
  // Reads exactly `contentLength` bytes (1 to 131,072) and parses them; false,
  // with nothing added, for another length or when the stream ends first.
  virtual bool parseData(KxBStream& stream, int contentLength);

  // First value of `name` (exact match), "" when absent.
  virtual std::string getFirstValue(const std::string& name) const;
  // Appends every value of `name`, in order.
  void getAllValues(const std::string& name, std::vector<std::string>& values) const;
  virtual bool isValueEncrypted(const std::string& name);
  virtual void addParameter(const std::string& name, const std::string& value, bool valueIsEncrypted);
  virtual void removeName(const std::string& name);

  // Query text of the parameters: optionally escaped; optionally Base64 of
  // the whole (then optionally escaped again and wrapped as "kx-encdata=").
  virtual std::string createCgiString(bool escapeData, bool encryptEntireString, bool prependCgiName,
                                      bool reEscapePostEncryption);
  // A readable listing for traces (not query text).
  std::string getCgiString();
  virtual void print(std::ostream& stream) const;

  // The URL escapes of KxUrl; both append to `output`.
  static std::string& escapeString(const std::string& data, std::string& output);
  static std::string& unescapeString(const std::string& data, std::string& output);

 private:
  cgiVector_t m_params;
};

std::ostream& operator<<(std::ostream& stream, const KxCgi& cgi);

#endif
