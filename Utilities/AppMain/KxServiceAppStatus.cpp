#include "KxServiceAppStatus.h"

#include "DynamicLibrary.h"
#include "SysFunctions.h"

const char* const KxServiceAppStatus::s_pidFilePath = "/var/run/valdermoor";
const char* const KxServiceAppStatus::s_statusPath = "./status/";
const char* const KxServiceAppStatus::s_errStatusPostfix = "_errorstatus.json";
const char* const KxServiceAppStatus::s_periodStatusPostfix = "_status.json";

KxServiceAppStatus::KxServiceAppStatus(const std::string& serviceName)
    : m_serviceName(serviceName), m_appName(GetImageName()), m_logger("ServiceAppStatus") {}

std::string KxServiceAppStatus::GetImageName() {
  return kstr::SplitPath(kstr::DynamicLibrary("").GetFileName()).second;
}

std::string KxServiceAppStatus::GetStatusFileName() const {
  return s_statusPath + m_appName + s_errStatusPostfix;
}

std::string KxServiceAppStatus::GetInternalStatusFileName() const {
  return s_statusPath + m_appName + s_periodStatusPostfix;
}

std::string KxServiceAppStatus::GetLockFileName() const {
  return std::string(s_pidFilePath) + "/" + m_appName + ".pid";
}
