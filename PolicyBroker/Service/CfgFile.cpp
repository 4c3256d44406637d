/*
 * Reads the broker's settings file through boost::program_options and turns each value into the
 * field of its setting. Small wrapper types select a validate overload, so a number is checked
 * while the library stores it and a bad one stops the load. The constructor binds the options to
 * locals or fields, parses, notifies, and then copies the checked locals into their fields. When
 * loading throws, DescribeError words the exception for the user and reads the file again through
 * CfgValue to quote the refused value.
 */
#include "CfgFile.h"

#include <arpa/inet.h>

#include <boost/program_options.hpp>
#include <fstream>
#include <ios>

#include "FileDescriptor.h"
#include "SecureEraseMemory.h"
#include "SysFunctions.h"

namespace po = boost::program_options;

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// Value types whose validators refuse what would wrap: the library's own
// conversion takes "-1" for an unsigned 16-bit number as 65535.
struct Port16 {
  std::uint16_t value;
};
struct PeriodMinutes {
  std::int32_t value;
};
// A count within [Min, Max].
template <std::uint64_t Min, std::uint64_t Max>
struct Bounded {
  // Min and Max belong to the type, so each range gets its own validate instance and the bounds
  // need no storage.
  std::uint64_t value;
};

// Digits only, at most `max`; false otherwise.
bool ParseDecimal(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  // Ten digits are enough for 4294967295, the largest limit used here, and even 9999999999 fits 64
  // bits, so the sum below cannot wrap. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // `out` is written only on success; callers must not read it after false.
  if (v > max) return false;
  out = v;
  return true;
}

// The library finds this overload by argument-dependent lookup; the unnamed pointer only selects
// it and is not read. On a key's first occurrence `v` is empty; on a second,
// check_first_occurrence throws, which is how a key given twice is refused.
void validate(boost::any& v, const std::vector<std::string>& values, Port16*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  std::uint64_t n;
  // "70000" parses as a number but exceeds 65535, so it is refused here instead of being cut to
  // 4464 by the cast below.
  if (!ParseDecimal(text, 65535, n)) throw po::invalid_option_value(text);
  v = Port16{static_cast<std::uint16_t>(n)};
}

void validate(boost::any& v, const std::vector<std::string>& values, PeriodMinutes*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  std::uint64_t n;
  // 71582 minutes are 4294920000 milliseconds, just below 2^32; 71583 would pass it. The limit
  // also keeps the cast to 32 bits lossless.
  if (!ParseDecimal(text, CfgFile::kMaxCleanupPeriodMinutes, n)) throw po::invalid_option_value(text);
  v = PeriodMinutes{static_cast<std::int32_t>(n)};
}

template <std::uint64_t Min, std::uint64_t Max>
void validate(boost::any& v, const std::vector<std::string>& values, Bounded<Min, Max>*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  std::uint64_t n;
  // The parse has to be tested first, because `n` is unset when it fails. With Min 1 a "0" is
  // refused; the ranges starting at 0 accept it.
  if (!ParseDecimal(text, Max, n) || n < Min) throw po::invalid_option_value(text);
  v = Bounded<Min, Max>{n};
}

// A list of IP addresses, each kept as inet_ntop prints it.
struct CfgAddressList {
  std::vector<std::string> value;
};

void validate(boost::any& v, const std::vector<std::string>& values, CfgAddressList*, int) {
  po::validators::check_first_occurrence(v);
  // `true` allows an empty value, so a key with nothing after "=" gives an empty list and not an
  // error.
  const std::string& text = po::validators::get_single_string(values, true);
  CfgAddressList list;
  std::string word;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end and sees a blank there, which ends the last word without
    // a second copy of the code below.
    const char c = i < text.size() ? text[i] : ' ';
    if (c != ' ' && c != ',' && c != '\t') {
      word += c;
      continue;
    }
    // Neighbouring separators, as in "a, b", give empty words, which are skipped.
    if (word.empty()) continue;
    unsigned char bytes[16];
    char printed[INET6_ADDRSTRLEN];
    // A colon occurs in every IPv6 address and in no IPv4 one, so it decides the family. The 16
    // bytes hold either kind.
    const int family = word.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, word.c_str(), bytes) != 1 ||
        ::inet_ntop(family, bytes, printed, sizeof printed) == nullptr) {
      throw po::invalid_option_value(word);
    }
    // The printed form is kept, not the typed one: "0:0::1" becomes "::1", so different spellings
    // of one address compare equal as text.
    list.value.push_back(printed);
    word.clear();
  }
  v = list;
}

typedef Bounded<1, 0xFFFFFFFFu> MessageBytes;
typedef Bounded<1, 86400> TimeoutSeconds;
typedef Bounded<1, 65535> Count16;

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker

// Minutes as a time span; found by argument-dependent lookup on SysTimeInterval.
void validate(boost::any& v, const std::vector<std::string>& values, SysTimeInterval*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  std::uint64_t minutes;
  // Text that is not a number, or one above 4294967295, is reported as "InvalidKeepTime". A number
  // that passes here but exceeds kMaxMinutes, such as 71582789, is reported by its own text below.
  if (!PolicyBroker::Service::ParseDecimal(text, ~std::uint32_t{0}, minutes)) {
    throw po::invalid_option_value("InvalidKeepTime");
  }
  if (minutes > PolicyBroker::Service::CfgFile::kMaxMinutes) throw po::invalid_option_value(text);
  // Widened before multiplying: 71582788 minutes are 4294967280 seconds, more than 32 signed bits
  // hold.
  v = SysTimeInterval::FromSeconds(static_cast<std::int64_t>(minutes) * 60);
}

namespace PolicyBroker {
namespace Service {
namespace {

SysTimeInterval Minutes(std::int64_t m) { return SysTimeInterval::FromSeconds(m * 60); }

void WipeString(std::string& s) {
  // Erased before clear(), which resets the length but need not overwrite the characters; after it
  // the size would be 0 and nothing would be erased.
  if (!s.empty()) SecureEraseMemory(s.data(), s.size());
  s.clear();
}

}  // namespace

// Ranged numbers, the address list, the server name and the password pass through locals; the
// other settings are bound straight to their fields, which notify fills.
CfgFile::CfgFile(const std::string& path) {
  Port16 listenPort{}, maxConnections{}, serverPort{};
  PeriodMinutes period{};
  MessageBytes maxMessage{};
  TimeoutSeconds readTimeout{}, handshakeTimeout{}, requestTimeout{};
  Count16 maxClients{}, maxWorkers{}, maxPerAddress{};
  Bounded<0, 0xFFFFFFFFu> minRate{};
  Bounded<0, 86400> minRateGrace{};
  CfgAddressList exempt{};
  std::string server, password;
  po::options_description desc;
  // The second argument of default_value is the default's printed form, needed because the wrapper
  // types have no stream output. The first is the value used, and it does not pass through
  // validate, so a default must lie within its range by itself and both arguments must be changed
  // together.
  desc.add_options()
      ("general.listen_port", po::value<Port16>(&listenPort)->default_value(Port16{55880}, "55880"))
      ("general.disable_tls10_tls11", po::value<bool>(&m_Disable_TLS10_TLS11_Flag)->default_value(false))
      ("general.max_connection_to_pdb", po::value<Port16>(&maxConnections)->default_value(Port16{50}, "50"))
      ("general.max_message_size",
       po::value<MessageBytes>(&maxMessage)->default_value(MessageBytes{kDefaultMaxMessageSize}, "67108864"))
      ("general.read_timeout",
       po::value<TimeoutSeconds>(&readTimeout)->default_value(TimeoutSeconds{kDefaultReadTimeoutSeconds}, "60"))
      ("general.max_connections",
       po::value<Count16>(&maxClients)->default_value(Count16{kDefaultMaxConnections}, "512"))
      ("general.handshake_timeout",
       po::value<TimeoutSeconds>(&handshakeTimeout)
           ->default_value(TimeoutSeconds{kDefaultHandshakeTimeoutSeconds}, "10"))
      ("general.request_timeout",
       po::value<TimeoutSeconds>(&requestTimeout)->default_value(TimeoutSeconds{kDefaultRequestTimeoutSeconds}, "120"))
      ("general.max_connections_per_address",
       po::value<Count16>(&maxPerAddress)->default_value(Count16{kDefaultMaxConnectionsPerAddress}, "64"))
      ("general.max_workers", po::value<Count16>(&maxWorkers)->default_value(Count16{kDefaultMaxWorkers}, "520"))
      ("general.min_request_rate",
       po::value<Bounded<0, 0xFFFFFFFFu>>(&minRate)->default_value(Bounded<0, 0xFFFFFFFFu>{kDefaultMinRequestRate}, "500"))
      ("general.min_request_rate_grace",
       po::value<Bounded<0, 86400>>(&minRateGrace)
           ->default_value(Bounded<0, 86400>{kDefaultMinRequestRateGraceSeconds}, "10"))
      ("general.max_connections_per_address_exempt",
       po::value<CfgAddressList>(&exempt)->default_value(CfgAddressList{{"127.0.0.1", "::1"}}, kDefaultPerAddressExempt))
      ("general.run_directory", po::value<std::string>(&m_General_RunDirectory)->default_value(""))
      ("database.adapter", po::value<std::string>(&m_Database_Adapter)->default_value("DbBridge"))
      ("database.server", po::value<std::string>(&server)->default_value("localhost"))
      ("database.server_port", po::value<Port16>(&serverPort)->default_value(Port16{6432}, "6432"))
      ("ssl.keystore_file", po::value<std::string>(&m_SSL_KeyStoreFile)->default_value(""))
      ("ssl.keystore_password", po::value<std::string>(&password)->default_value(""))
      ("cleanup.period", po::value<PeriodMinutes>(&period)->default_value(PeriodMinutes{5}, "5"))
      ("cleanup.changelist_grace",
       po::value<SysTimeInterval>(&m_Cleanup_GracePeriod[ChangelistGracePeriod])->default_value(Minutes(15), "15"))
      ("cleanup.view_grace",
       po::value<SysTimeInterval>(&m_Cleanup_GracePeriod[ViewGracePeriod])->default_value(Minutes(120), "120"))
      ("cleanup.audit_grace",
       po::value<SysTimeInterval>(&m_Cleanup_GracePeriod[AuditGracePeriod])->default_value(Minutes(86400), "86400"))
      ("replication.version_check", po::value<bool>(&m_Replication_VersionCheckSwitch)->default_value(true))
      ("replication.version_check_period",
       po::value<SysTimeInterval>(&m_Replication_VersionCheckPeriod)->default_value(Minutes(1), "1"))
      ("replication.sync_check", po::value<bool>(&m_Replication_SyncCheckSwitch)->default_value(true))
      ("replication.sync_check_period",
       po::value<SysTimeInterval>(&m_Replication_SyncCheckPeriod)->default_value(Minutes(5), "5"))
      ("replication.sync_check_threshold",
       po::value<SysTimeInterval>(&m_Replication_SyncCheckThreshold)->default_value(Minutes(10), "10"))
      ("replication.upgrade_check", po::value<bool>(&m_Replication_UpgradeCheckSwitch)->default_value(true))
      ("replication.upgrade_check_period",
       po::value<SysTimeInterval>(&m_Replication_UpgradeCheckPeriod)->default_value(Minutes(1), "1"));

  // Opened ahead of the stream because its SysException carries the system's error number, which a
  // failed ifstream does not give. Swapping the two would change the exception a missing file
  // raises.
  FileDescriptor fd(path, 0);
  std::ifstream in(path);
  if (!in) throw std::ios_base::failure("cannot open config file");
  po::variables_map vm;
  try {
    // `false` makes an unknown key an error. store runs the validators and adds the defaults; the
    // bound variables stay untouched until notify.
    po::store(po::parse_config_file(in, desc, false), vm);
    po::notify(vm);
  } catch (...) {
    WipeString(password);
    // Rethrown as it is, since DescribeError goes by the exception's dynamic type.
    throw;
  }
  // The map holds its own copy of the password besides the local one. The option has a default, so
  // at() finds it even when the file does not give it.
  if (auto* held = boost::any_cast<std::string>(&vm.at("ssl.keystore_password").value())) WipeString(*held);

  m_General_ListenPort = listenPort.value;
  m_General_Max_Connection_to_PDB = maxConnections.value;
  m_Database_ServerPort = serverPort.value;
  m_General_MaxMessageSize = maxMessage.value;
  // The narrowing casts here lose nothing: the validators have already held each value to at most
  // 0xFFFFFFFF.
  m_General_ReadTimeoutSeconds = static_cast<std::uint32_t>(readTimeout.value);
  m_General_MaxConnections = static_cast<std::uint32_t>(maxClients.value);
  m_General_MaxWorkers = static_cast<std::uint32_t>(maxWorkers.value);
  m_General_HandshakeTimeoutSeconds = static_cast<std::uint32_t>(handshakeTimeout.value);
  m_General_RequestTimeoutSeconds = static_cast<std::uint32_t>(requestTimeout.value);
  m_General_MaxConnectionsPerAddress = static_cast<std::uint32_t>(maxPerAddress.value);
  m_General_MinRequestRate = static_cast<std::uint32_t>(minRate.value);
  m_General_MinRequestRateGraceSeconds = static_cast<std::uint32_t>(minRateGrace.value);
  m_General_PerAddressExempt = exempt.value;
  m_Database_Server = SystemToUTF8(server);
  // Must come before the wipe below, which empties the source.
  for (char c : password) m_SSL_KeyStorePassword.append(c);
  WipeString(password);
  // The product is formed in 64 bits, as 71582 * 60000 would overflow a 32-bit int.
  m_Cleanup_Period = SysTimeInterval::FromMilliseconds(std::int64_t{period.value} * 60000);
}

namespace {

std::string TrimBlanks(const std::string& text) {
  // "\r" is included because getline leaves it at the end of lines that close with CR LF.
  const std::size_t begin = text.find_first_not_of(" \t\r");
  // For blank text both searches give npos, and substr would throw on that start.
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The first value `path` gives "section.key" (or "key" before any section),
// as the options library reads the file: "#" starts a comment.
std::string CfgValue(const std::string& path, const std::string& option) {
  // If the file can no longer be opened, the loop does not run and the result is "".
  std::ifstream in(path);
  std::string section, line;
  while (std::getline(in, line)) {
    // The comment goes first, then the blanks before it: "listen_port = 70000  # old" ends in
    // "70000". Without a "#", find gives npos and substr keeps the whole line.
    line = TrimBlanks(line.substr(0, line.find('#')));
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = TrimBlanks(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = TrimBlanks(line.substr(0, equals));
    // Split at the first "=", so a value may contain further ones. The first match is enough: a
    // repeated key is reported as such, without its value.
    if ((section.empty() ? key : section + "." + key) == option) return TrimBlanks(line.substr(equals + 1));
  }
  return std::string();
}

}  // namespace

std::string CfgFile::DescribeError(const std::exception& e, const std::string& path) {
  const auto* named = dynamic_cast<const po::error_with_option_name*>(&e);
  // The empty result tells the caller that the exception is not about an option and needs other
  // words.
  if (named == nullptr) return std::string();
  const std::string option = named->get_option_name();
  const std::size_t dot = option.find('.');
  // "general.listen_port" becomes "[general] listen_port", the way the file is written.
  const std::string where =
      path + ": " + (dot == std::string::npos ? option : "[" + option.substr(0, dot) + "] " + option.substr(dot + 1));
  if (dynamic_cast<const po::unknown_option*>(&e) != nullptr) return where + " is not a setting of the broker";
  if (dynamic_cast<const po::multiple_occurrences*>(&e) != nullptr) return where + " is given more than once";
  // The value is quoted from the file because the exception may hold only "InvalidKeepTime" or one
  // word of an address list. The keystore password is left out so that CfgValue does not copy it
  // into a message.
  if (dynamic_cast<const po::validation_error*>(&e) != nullptr && option != "ssl.keystore_password") {
    return where + " = \"" + CfgValue(path, option) + "\" is not a valid value";
  }
  return where + ": " + e.what();
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
