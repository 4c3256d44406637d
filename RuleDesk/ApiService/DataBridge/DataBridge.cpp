#include "DataBridge.h"

#include <json/value.h>

#include "StyledJson.h"

DataBridge::DataBridge(bool, bool, uint32_t) {}

std::string DataBridge::StartTransaction(std::string& oldId) {
  oldId.clear();
  return std::string();
}

void DataBridge::GetStatus(std::string& status) { status = kstr::json::StyledText(Json::Value(Json::objectValue)); }
