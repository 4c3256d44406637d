// The block-page server's language follower.

#include <clocale>
#include <exception>

#include "KxCommStream.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxQRMConfigurationBase.h"
#include "KxRawData.h"
#include "KxUTF8String.h"
#include "KxUniqueID.h"

// The same path serves as the key GetLanguage reads and as the key of the callback, so a fired
// callback concerns the value that is then read.
const char* const KxHttpAgent::I18nUpdate::kLanguagePath = "/KestrionSystem/I18N/KestrionLanguage";

namespace KxHttpAgentI18nUpdateFile {
const KxWString kConnection = L"Connection";
}

KxHttpAgent::I18nUpdate::I18nUpdate()
    : m_connectionMonitor(this, &I18nUpdate::ConnectionCallback),
      m_language("en"),
      m_logger("FilteringService.BlockPages") {}

KxHttpAgent::I18nUpdate::~I18nUpdate() { UnRegister(); }

// Returns a copy made under the lock, because Execute may replace the string on another thread.
std::string KxHttpAgent::I18nUpdate::CurrentLanguage() const {
  std::lock_guard<std::mutex> lock(m_languageLock);
  return m_language;
}

// Stores the language before registering, so a connection callback that arrives during
// registration finds nothing changed and Execute returns early. A registration that fails is
// logged and does not stop the other.
void KxHttpAgent::I18nUpdate::Register() {
  const std::string language = GetLanguage();
  {
    std::lock_guard<std::mutex> lock(m_languageLock);
    m_language = language;
  }
  // Set before the attempts, so UnRegister tries to remove both callbacks even when one
  // registration failed. It also makes a second UnRegister, such as the destructor's after an
  // explicit one, do nothing.
  m_registered = true;
  try {
    if (m_config->RegisterCallback(makeWideString(kLanguagePath), this) != 0) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not register the language callback");
    }
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not register the language callback: " << e.what());
  }
  try {
    if (m_config->RegisterCallback(KxHttpAgentI18nUpdateFile::kConnection, &m_connectionMonitor) != 0) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not register the connection monitor");
    }
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not register the connection monitor: " << e.what());
  }
}

void KxHttpAgent::I18nUpdate::UnRegister() {
  if (!m_registered) return;
  m_registered = false;
  try {
    m_config->DeregisterCallback(makeWideString(kLanguagePath), this);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not remove the language callback: " << e.what());
  }
  try {
    m_config->DeregisterCallback(KxHttpAgentI18nUpdateFile::kConnection, &m_connectionMonitor);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not remove the connection monitor: " << e.what());
  }
}

// A failed status or a std::exception yields "en", so callers get a usable language without
// handling errors.
std::string KxHttpAgent::I18nUpdate::GetLanguage() {
  try {
    KxRawData raw;
    const KxErrorCode status = m_config->GetValue(makeWideString(kLanguagePath), raw);
    if (status != 0) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not read the product language, status " << status);
      return "en";
    }
    KxCommStream stream(raw.GetBytes().data(), raw.GetBytes().size());
    KxWString wide;
    stream >> wide;
    return makeString(wide);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not read the product language: " << e.what());
    return "en";
  }
}

void KxHttpAgent::I18nUpdate::Execute() {
  // Read before taking the lock, so a slow configuration service does not hold up CurrentLanguage.
  const std::string language = GetLanguage();
  {
    std::lock_guard<std::mutex> lock(m_languageLock);
    // Comparing and storing under one lock lets just one of two simultaneous callers with the same
    // new language go on to reload.
    if (language == m_language) return;
    m_language = language;
  }
  // Comes before the server id check, so the pages change language even when there is no id to
  // write the time locale under.
  KxHttpBlockPageHandler::Itself().loadBlockPageFiles(language);
  KxUniqueID* uid = KxUniqueID::GetUIDInstance();
  const KxWString id = uid != nullptr ? uid->GetQRMServerUID() : KxWString();
  if (id.empty()) return;
  try {
    KxSmartProxy<KxQRMConfigurationBase> qrm;
    KxQRMInfo_wt info;
    if (qrm->GetQRMInfo(id, info) != 0) return;
    // With a null locale, setlocale queries the current setting and changes nothing.
    const char* locale = std::setlocale(LC_TIME, nullptr);
    info.timeLocale = makeWideString(locale != nullptr ? locale : "");
    if (const KxErrorCode status = qrm->SetQRMInfo(id, info)) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not write the time locale, status " << status);
    }
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not write the time locale: " << e.what());
  }
}

// Reads the language again on connection, which picks up a change made while the service was out
// of reach.
void KxHttpAgent::I18nUpdate::ConnectionCallback(KxConnectionStatus status) {
  if (status == KxRemoteObject::CONNECTED) Execute();
}
