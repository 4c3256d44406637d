// `Call`: the broker's one SOAP operation. Looks the method up in the
// table, runs its handler over the payload streams and turns what escapes
// it into a ServerException fault (12) or a server error (500).
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>

#include "BasicException.h"
#include "DBException.h"
#include "Global.h"
#include "KxOutage.h"
#include "KxUTF8String.h"
#include "LoggerFactory.h"
#include "Methods.h"
#include "ProcessingContext.h"
#include "ServerShared.h"
#include "ServerException.h"
#include "SoapArrayReader.h"
#include "SoapArrayWriter.h"
#include "SoapEngine.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Prepares the ServerException fault carrying the type of `ex`; returns 12.
int ProcessException(::soap* engine, const PolicyDB::ServerException& ex);

namespace {

const diag::KxLogger& s_callGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();

// `text` as XML character data of the UTF-8 envelope: what is not UTF-8 (a
// folder's name in another encoding) becomes U+FFFD per ill-formed part,
// and what XML 1.0 does not take (control characters, U+FFFE, U+FFFF) a
// blank or U+FFFD, so that the fault stays well-formed. DEL and the C1
// controls, which XML takes, are blanked too: a reason is text to show.
std::string XmlText(const std::string& text) {
  std::wstring wide;
  kstr::DecodeUTF8(text, wide);
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : wide) {
    switch (c) {
      case L'&':
        out += "&amp;";
        break;
      case L'<':
        out += "&lt;";
        break;
      case L'>':
        out += "&gt;";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {  // C0, DEL and C1
          out += ' ';
        } else if (c == 0xFFFE || c == 0xFFFF) {
          kstr::AppendUTF8(out, 0xFFFD);
        } else {
          kstr::AppendUTF8(out, static_cast<char32_t>(c));
        }
    }
  }
  return out;
}

std::string FullDescription(const BasicException& e) {
  std::ostringstream os;
  e.Print(os, true);
  return os.str();
}

struct KnownDatabaseText {
  const char* text;
  diag::KxLevel level;
  const char* message;
  bool thenDescription;  // also the full description at debug level
};

const KnownDatabaseText kKnownDatabaseTexts[] = {
    {"could not connect to server: Connection refused", diag::LV_WARN,
     "Kestrion Policy Database is not running or is not fully initialized. This is expected during a system "
     "restart based on service startup order.",
     true},
    {"database \"kxpolicy\" does not exist", diag::LV_ERROR, "Kestrion Policy Database not installed correcly.", true},
    {PolicyDB::kViewGoneMessage, diag::LV_WARN,
     "A client is requesting an invalid view. The client will automatically reconnect to obtain the current view.",
     false},
};

// Methods answered without the database: their success says nothing of it.
bool ReachesTheDatabase(const std::string& method) {
  return method != "GetServerSpecVersion" && method != "GetDatabaseVersion" && method != "GetUpdatedDatabaseVersion";
}

const KnownDatabaseText* KnownText(const PolicyDB::ServerException& ex) {
  for (const BasicException* e = &ex; e; e = e->GetCause()) {
    const std::string message = e->GetMessage();
    for (const KnownDatabaseText& known : kKnownDatabaseTexts) {
      if (message.find(known.text) != std::string::npos) return &known;
    }
  }
  return nullptr;
}

// The policy database away while clients keep calling: its first refusal
// (of each cause) is logged, then one a minute, and the first call served
// after it (ns__Call). A damaged store is told as such, as seldom.
void LogServerException(const PolicyDB::ServerException& ex, ServerShared& shared) {
  // One that names its reason (a store that cannot take writes) was told by
  // the store's own record, whose end is a write, not any call served.
  if (!ex.GetReason().empty()) {
    DIAG_LOG(s_callGlobalLogger, diag::LV_DEBUG, FullDescription(ex));
    return;
  }
  KxOutage& databaseOutage = shared.DatabaseOutage();
  switch (ex.GetType()) {
    case PolicyDB::ServerException::BadToken:
      DIAG_LOG(s_callGlobalLogger, diag::LV_DEBUG, FullDescription(ex));
      return;
    case PolicyDB::ServerException::DatabaseCorruption:
      shared.TellStoreDamage(ex);
      return;
    case PolicyDB::ServerException::NoDatabase:
    case PolicyDB::ServerException::InternalError: {
      const KnownDatabaseText* known = KnownText(ex);
      if (ex.GetType() == PolicyDB::ServerException::NoDatabase &&
          !databaseOutage.Failed(known ? known->text : "").tell) {
        DIAG_LOG(s_callGlobalLogger, diag::LV_DEBUG, FullDescription(ex));
        return;
      }
      if (known == nullptr) {
        DIAG_LOG(s_callGlobalLogger, diag::LV_ERROR, FullDescription(ex));
        return;
      }
      DIAG_LOG(s_callGlobalLogger, known->level, known->message);
      if (known->thenDescription) DIAG_LOG(s_callGlobalLogger, diag::LV_DEBUG, FullDescription(ex));
      return;
    }
    default:
      DIAG_LOG(s_callGlobalLogger, diag::LV_ERROR, FullDescription(ex));
  }
}

}  // namespace

int ProcessException(::soap* engine, const PolicyDB::ServerException& ex) {
  soap_sender_fault(engine, "ServerException", nullptr);
  SOAP_ENV__Detail* detail = soap_new_SOAP_ENV__Detail(engine);
  engine->fault->detail = detail;
  gSOAP::_ns__ServerException* fault = gSOAP::soap_new__ns__ServerException(engine);
  Common::SoapArrayWriter writer(fault->Result.data);
  PolicyDB::DataOutputStream out(writer);
  out.PutUnit(static_cast<std::uint32_t>(ex.GetType()));
  // The envelope's detail is the run time's global type, which cannot hold
  // the namespaced fault element; it carries the same element as literal XML.
  std::string xml = "<ns:ServerException><ns:Result><ns:data>";
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < fault->Result.data.__size; ++i) {
    xml += kHex[fault->Result.data.__ptr[i] >> 4];
    xml += kHex[fault->Result.data.__ptr[i] & 15];
  }
  xml += "</ns:data></ns:Result></ns:ServerException>";
  // The reason follows the fault element, which stays as peers read it.
  if (!ex.GetReason().empty()) xml += "<ns:reason>" + XmlText(ex.GetReason()) + "</ns:reason>";
  detail->__any = soap_strdup(engine, xml.c_str());
  detail->__type = 0;
  detail->fault = nullptr;
  return SOAP_FAULT;
}

}  // namespace Service

namespace gSOAP {

int ns__Call(struct soap* engine, std::string* method, ns__ComplexType* input, ns__Response& result) {
  using Service::s_callGlobalLogger;
  const std::string name = method ? *method : std::string();
  if (name != "ClientPing") DIAG_LOG(s_callGlobalLogger, diag::LV_DEBUG, "method: " << name);
  Service::ServerShared& shared = static_cast<Service::ProcessingContext*>(engine->user)->Shared();
  try {
    try {
      // Without both parts no method can run.
      if (!method || !input) throw PolicyDB::ServerException(PolicyDB::ServerException::InvalidMethod, "");
      if (input->data.__size < 0 || input->data.__size >= INT_MAX) {
        throw PolicyDB::DBException("payload too large");
      }
      Common::SoapArrayReader reader(input->data);
      PolicyDB::DataInputStream in(reader);
      Common::SoapArrayWriter writer(result.Result.data);
      PolicyDB::DataOutputStream out(writer);
      for (std::size_t i = 0; i < Service::MethodCount; ++i) {
        if (name == Service::Methods[i].name) {
          Service::Methods[i].handler(shared, in, out);
          if (Service::ReachesTheDatabase(name) && shared.DatabaseOutage().Succeeded()) {
            DIAG_LOG(s_callGlobalLogger, diag::LV_INFO, "The policy database is available again");
          }
          return SOAP_OK;
        }
      }
      throw PolicyDB::ServerException(PolicyDB::ServerException::InvalidMethod, "");
    } catch (const PolicyDB::ServerException& ex) {
      Service::LogServerException(ex, shared);
      return Service::ProcessException(engine, ex);
    }
  } catch (const std::exception& e) {
    DIAG_LOG(s_callGlobalLogger, diag::LV_ERROR, ExceptionDescriptor(e));
    return 500;
  }
}

}  // namespace gSOAP
}  // namespace PolicyBroker
}  // namespace kstr
