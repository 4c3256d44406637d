/*
 * Serves configuration values by path from the store's "config" section. GetValue records the
 * call, gives a scripted code precedence, then looks up the text and hands it out as the bytes of
 * one serialized wide string. SetValue changes the same section, so the next GetValue sees it.
 */
#include "KxSimConfigService.h"

#include "KxCommStream.h"
#include "KxSimConfigServices.h"
#include "KxUTF8String.h"

const char* const KxSimConfigService::kLanguagePath = "/KestrionSystem/I18N/KestrionLanguage";

KxSimConfigService& KxSimConfigService::Instance() {
  static KxSimConfigService* s = new KxSimConfigService();
  return *s;
}

KxErrorCode KxSimConfigService::GetValue(const KxWString& path, KxRawData& value) {
  const std::string key = makeString(path);
  Record("GetValue " + key);
  if (KxErrorCode c = Code("GetValue")) return c;
  const Json::Value config = KxBrovleSimStore::Instance().Section("config");
  std::string text;
  // The whole path is one member name. An entry that is not a string counts as not listed.
  if (config.isObject() && config[key].isString()) {
    text = config[key].asString();
  } else if (key == kLanguagePath) {
    text = "en";
  } else {
    return KX_SIM_NOT_FOUND;
  }
  KxCommStream stream;
  stream << makeWideString(text);
  const std::vector<uint8_t>& bytes = stream.Buffer();
  value.SetBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return 0;
}

void KxSimConfigService::SetValue(const std::string& path, const std::string& text) {
  // Section returns a copy, so the change takes effect only through SetSection below.
  Json::Value config = KxBrovleSimStore::Instance().Section("config");
  if (!config.isObject()) config = Json::Value(Json::objectValue);
  config[path] = text;
  KxBrovleSimStore::Instance().SetSection("config", config);
}
