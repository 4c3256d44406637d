/*
 * Keeps the simulator's data as one JSON tree that is loaded from a file or text and changed by
 * section under m_mutex. A change that can touch the scripted codes also publishes a separate copy
 * of them, which Code reads without that lock. Loading text or setting "systemwide" ends by
 * pushing locale and language to KxSystemwideParamsCache, after the mutex is released.
 */
#include "KxBrovleSimStore.h"

#include <json/reader.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "KxLogger.h"
#include "KxSystemwideParamsCache.h"
#include "KxUTF8String.h"

namespace {

kstr::diag::KxLogger g_logger("BrovleSim");

std::string ConfiguredPath() {
  const char* env = std::getenv("KX_BROVLE_SIM");
  // A variable that is set but empty counts as not set.
  return env && *env ? env : "./policyserver.json";
}

}  // namespace

KxBrovleSimStore& KxBrovleSimStore::Instance() {
  static KxBrovleSimStore* s_store = new KxBrovleSimStore();  // left alive for late users
  return *s_store;
}

KxBrovleSimStore::KxBrovleSimStore()
    : m_root(Json::objectValue), m_codes(std::make_shared<const Json::Value>(Json::objectValue)) {
  LoadFile(ConfiguredPath());
}

void KxBrovleSimStore::PublishCodes() {
  // Publishes a full copy, so later edits of m_root cannot change what a reader holds. Without a
  // "codes" section the copy is null, which Code answers with 0.
  m_codes.Publish(std::make_shared<const Json::Value>(m_root.isMember("codes") ? m_root["codes"] : Json::Value()));
}

Json::Value KxBrovleSimStore::Section(const std::string& name) {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_root.isMember(name) ? m_root[name] : Json::Value();
}

void KxBrovleSimStore::SetSection(const std::string& name, const Json::Value& value) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_root[name] = value;
    if (name == "codes") PublishCodes();
  }
  // Runs outside the lock because Loaded calls Section, which takes the same non-recursive mutex
  // and would deadlock.
  if (name == "systemwide") Loaded();
}

uint32_t KxBrovleSimStore::Code(const std::string& operation) {
  const KxSnapshot<Json::Value>::Reader codes(m_codes);
  if (!codes->isObject()) return 0;
  // Looks up the whole "Service.Operation" text as one member name; the dot does not descend into
  // a nested object. A value that is not an integer counts as no script.
  const Json::Value* code = codes->find(operation.data(), operation.data() + operation.size());
  return code && code->isIntegral() ? code->asUInt() : 0;
}

void KxBrovleSimStore::SetCode(const std::string& operation, uint32_t code) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_root["codes"][operation] = code;
  PublishCodes();
}

bool KxBrovleSimStore::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_root = Json::Value(Json::objectValue);
    PublishCodes();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  bool ok = LoadText(text.str());
  if (!ok) DIAG_LOG(g_logger, kstr::diag::LV_ERROR, "Cannot parse the simulator file " << path);
  return ok;
}

bool KxBrovleSimStore::LoadText(const std::string& json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool ok = reader->parse(json.data(), json.data() + json.size(), &root, &errors) && root.isObject();
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // The text was parsed into a local value first, so a half-read tree never replaces the data
    // and the lock covers only the exchange.
    m_root = ok ? root : Json::Value(Json::objectValue);
    PublishCodes();
  }
  if (!ok) DIAG_LOG(g_logger, kstr::diag::LV_ERROR, "Simulator data is not a JSON object: " << errors);
  Loaded();
  return ok;
}

void KxBrovleSimStore::Reset() { LoadFile(ConfiguredPath()); }

void KxBrovleSimStore::Loaded() {
  Json::Value sw = Section("systemwide");
  KxSystemwideParamsCache& cache = KxSystemwideParamsCache::Instance();
  cache.SetI18nLocale(makeWideString(sw.get("i18nLocale", "en_US").asString()));
  cache.SetKestrionLanguage(makeWideString(sw.get("kestrionLanguage", "en").asString()));
}
