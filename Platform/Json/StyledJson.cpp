/*
 * Sets up a fresh jsoncpp writer for each call, so that calls share no state.
 */
#include "StyledJson.h"

#include <json/writer.h>

namespace kstr {
namespace json {

std::string StyledText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace json
}  // namespace kstr
