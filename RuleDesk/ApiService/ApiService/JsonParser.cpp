/*
 * Reads request bodies with JsonCpp and turns add and delete requests into command objects.
 * ParseJsonRequest parses the text, lets ValidateFields refuse bad field combinations and
 * categories outside the supplied list, and only then calls the builder for the request type. The
 * builders rely on that order, since they do not look for conflicting fields again. Commands
 * collect in a local list, so an exception at any step discards those already built.
 * GetTransactionId and GetCategoryId skip this path and read a single field through GetTextField.
 */
#include "JsonParser.h"

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "CategoryCommandBase.h"
#include "IpsCommandBase.h"
#include "UrlsCommandBase.h"

namespace jsonparser {
// The field names below serve both as lookup keys and as the text quoted in errors, so editing one
// changes the accepted request format along with the messages.
const char CAT_ID[] = "Category ID";
const char CATEGORY_NAME[] = "Category Name";
const char CATEGORY_IDS[] = "Category IDs";
const char CATEGORY_NAMES[] = "Category Names";
const char CATEGORIES[] = "Categories";
const char URLS[] = "URLs";
const char IPS[] = "IPs";
const char kCouldNotParse[] = "Could not parse JSON: ";

std::string Quoted(const char* key) { return std::string("'") + key + "'"; }

// Whether `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Each pass decodes one code point: the lead byte gives the number of continuation bytes and the
  // smallest value that length may carry. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 =
  // 0xE9, which is above the minimum 0x80 and passes.
  while (p < end) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned int min, cp;
    // C0 and C1 could only start overlong forms of values below 0x80, so they fall through to the
    // refusal, as do stray continuation bytes and leads above F4.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a text cut off inside
    // a sequence.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800; ED A0 80 to the
    // surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// The text with control characters written as \xNN, fit for a message.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, count
  // as control characters and index kHex out of range. A tab, 0x09, gives digits 0 and 9, so it
  // prints as \x09.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A name or description the broker can store: refused here, with the
// reason, rather than failing the whole transaction at its commit.
void CheckStorable(const char* what, const std::string& text) {
  // Control characters are looked for first, so a text with both faults is reported for the
  // control character. Zero bytes are found too, because the loop runs over the string's full
  // size.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      throw CommandBase::IllegalValue(std::string(what) + " contains a control character: '" + Printable(text) + "'");
    }
  }
  if (!ValidUtf8(text)) throw CommandBase::IllegalValue(std::string(what) + " is not valid UTF-8");
}

std::string BothPresent(const char* first, const char* second) {
  return "Illegal JSON fields: both " + Quoted(first) + " and " + Quoted(second) + " provided";
}

bool IsUrlsIps(ApiDefinitions::eREQUEST_TYPES_t type) {
  return type == ApiDefinitions::ADD_URLS_IPS || type == ApiDefinitions::DELETE_URLS_IPS;
}
}  // namespace jsonparser

Json::Value ParseJson(const std::string& jsonData) {
  // Text after a zero byte is not part of the document.
  const size_t length = strnlen(jsonData.data(), jsonData.size());
  Json::CharReaderBuilder builder;  // lenient defaults: comments, any root, trailing text ignored
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    // The end pointer comes from strnlen, not size(): a 20-byte body with a zero byte after an
    // 18-character object is parsed as those 18 characters.
    parsed = reader->parse(jsonData.data(), jsonData.data() + length, &root, &errors);
  } catch (const Json::Exception& e) {
    // Nesting deeper than the reader's limit throws instead of failing.
    errors = e.what();
  }
  if (!parsed) throw JsonExceptions::BadRequestError(jsonparser::kCouldNotParse + errors);
  return root;
}

// Scalars are converted by asString, so the number 12 comes back as "12". ParseJson stays outside
// the try because its error already has its final form; the first handler likewise lets
// KeyNotFoundError through unchanged, so that the second one does not reword it.
std::string JsonParser::GetTextField(const std::string& jsonData, const char* key, const std::string& missingText) {
  const Json::Value root = ParseJson(jsonData);
  try {
    if (!root.isObject() || !root.isMember(key)) throw JsonExceptions::KeyNotFoundError(missingText);
    return root[key].asString();
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception& e) {
    // A value that has no text form (an array, an object).
    throw JsonExceptions::BadRequestError(jsonparser::kCouldNotParse + std::string(e.what()));
  }
}

std::string JsonParser::GetTransactionId(std::string jsonData) {
  return GetTextField(jsonData, "Transaction ID", "Missing Transaction ID");
}

std::string JsonParser::GetCategoryId(std::string jsonData) {
  return GetTextField(jsonData, jsonparser::CAT_ID, std::string("Missing ") + jsonparser::CAT_ID);
}

// Parsing happens inside the try so that syntax errors are logged as well. Exceptions derived from
// std::logic_error, ApiException among them, are rethrown as they are; other standard exceptions
// become BadRequestError.
JsonParser::Commands_t JsonParser::ParseJsonRequest(ApiDefinitions::eREQUEST_TYPES_t requestType,
                                                    std::string& jsonData, ApiDefinitions::Categories_t apiCats) {
  Commands_t result;
  try {
    Json::Value root = ParseJson(jsonData);
    ValidateFields(requestType, root, apiCats);
    switch (requestType) {
      case ApiDefinitions::ADD_CATEGORIES:
        AddCategories(result, root);
        break;
      case ApiDefinitions::ADD_URLS_IPS:
        // Category 0 is a placeholder that NameCategory replaces. URLs go before IPs, so when both
        // lists hold a bad entry the URL is the one reported.
        CreateUrlsCommand(std::make_shared<AddUrlsCommand>(ApiDefinitions::CATEGORY_ID(0)), root, result);
        CreateIpsCommand(std::make_shared<AddIpsCommand>(ApiDefinitions::CATEGORY_ID(0)), root, result);
        break;
      case ApiDefinitions::DELETE_CATEGORIES:
        DeleteCategories(result, root);
        break;
      case ApiDefinitions::DELETE_URLS_IPS:
        CreateUrlsCommand(std::make_shared<DeleteUrlsCommand>(ApiDefinitions::CATEGORY_ID(0)), root, result);
        CreateIpsCommand(std::make_shared<DeleteIpsCommand>(ApiDefinitions::CATEGORY_ID(0)), root, result);
        break;
      default:
        throw std::logic_error("Not Implemented");
    }
    // A category named by name is reported with the id the list gives it.
    for (const auto& command : result) {
      // Commands that carry only an id have no name and are skipped. With Foo listed as 7, a
      // command named "Foo" gets listed id 7, which CreateTransactionResponse later falls back on.
      // If two entries share a name, the last one wins.
      auto category = std::dynamic_pointer_cast<CategoryCommandBase>(command);
      if (!category || category->GetName().empty()) continue;
      for (const auto& listed : apiCats) {
        if (listed.m_name == category->GetName()) category->SetListedId(listed.m_id);
      }
    }
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, e.what());
    throw;
  } catch (const std::exception& e) {
    // The JSON library's conversion errors are not logic errors.
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, e.what());
    throw JsonExceptions::BadRequestError(jsonparser::kCouldNotParse + std::string(e.what()));
  }
  return result;
}

// Checks run from conflicting fields to missing fields to category membership, and the first
// failure is thrown. Conflicts go by presence, not content, so an empty "Category IDs" list beside
// "Category Names" is still refused. A root such as [1] makes isMember throw, which
// ParseJsonRequest turns into a parse error.
void JsonParser::ValidateFields(ApiDefinitions::eREQUEST_TYPES_t requestType, const Json::Value& root,
                                ApiDefinitions::Categories_t apiCats) {
  using namespace jsonparser;
  if (requestType == ApiDefinitions::VIEW_CATEGORIES || requestType == ApiDefinitions::VIEW_URLS_IPS) return;
  const bool urlsIps = IsUrlsIps(requestType);
  const bool deleteCats = requestType == ApiDefinitions::DELETE_CATEGORIES;

  if (urlsIps && root.isMember(CATEGORY_NAME) && root.isMember(CAT_ID)) {
    throw JsonExceptions::BadJsonFormatError(BothPresent(CATEGORY_NAME, CAT_ID));
  }
  if (deleteCats && root.isMember(CATEGORY_NAMES) && root.isMember(CATEGORY_IDS)) {
    throw JsonExceptions::BadJsonFormatError(BothPresent(CATEGORY_NAMES, CATEGORY_IDS));
  }

  std::string missing;
  if (requestType == ApiDefinitions::ADD_CATEGORIES && !root.isMember(CATEGORIES)) {
    missing = Quoted(CATEGORIES);
  } else if (urlsIps) {
    if (!root.isMember(CATEGORY_NAME) && !root.isMember(CAT_ID)) missing = Quoted(CAT_ID) + " or " + Quoted(CATEGORY_NAME);
    // Overwrites the category message when both are absent, so an empty object is told about
    // 'URLs' or 'IPs' only.
    if (!root.isMember(URLS) && !root.isMember(IPS)) missing = Quoted(URLS) + " or " + Quoted(IPS);
  } else if (deleteCats && !root.isMember(CATEGORY_IDS) && !root.isMember(CATEGORY_NAMES)) {
    missing = Quoted(CATEGORY_IDS) + " or " + Quoted(CATEGORY_NAMES);
  }
  if (!missing.empty()) throw JsonExceptions::BadJsonFormatError("Missing required JSON field(s): " + missing);

  if (urlsIps) {
    if (root.isMember(CATEGORY_NAME)) {
      const std::string name = root[CATEGORY_NAME].asString();
      if (!IsApiCategoryName(name, apiCats)) {
        throw JsonExceptions::KeyNotFoundError("Category " + name + " is not an API-managed category");
      }
    } else {
      // The id is compared as text, so 7 and "7" both match a listed 7 while 7.0 reads as "7.0"
      // and does not.
      const std::string id = root[CAT_ID].asString();
      if (!IsApiCategoryId(id, apiCats)) {
        throw JsonExceptions::KeyNotFoundError("Category ID " + id + " is not an API-managed category");
      }
    }
  } else if (deleteCats) {
    if (root.isMember(CATEGORY_NAMES)) {
      if (!AreAllApiCategoryNames(root[CATEGORY_NAMES], apiCats)) {
        throw JsonExceptions::KeyNotFoundError(
            "One or more of the provided category names is not an API-managed category");
      }
    } else if (!AreAllApiCategoryIds(root[CATEGORY_IDS], apiCats)) {
      throw JsonExceptions::KeyNotFoundError("One or more of the provided category IDs is not an API-managed category");
    }
  }
}

// Presence is checked per element, so an empty name is accepted. A "Parent" that is absent means
// 0; one that is not a number makes asInt throw and the whole request fail.
void JsonParser::AddCategories(Commands_t& result, Json::Value& root) {
  for (const Json::Value& element : root[jsonparser::CATEGORIES]) {
    if (!element.isMember(jsonparser::CATEGORY_NAME)) {
      throw JsonExceptions::BadJsonFormatError(std::string("Missing required JSON field: '") +
                                               jsonparser::CATEGORY_NAME + "'");
    }
    const std::string name = element[jsonparser::CATEGORY_NAME].asString();
    if (name.size() > 50) throw CommandBase::IllegalValue("Category name longer than 50 characters: '" + name + "'");
    jsonparser::CheckStorable("Category name", name);
    const std::string description =
        element.isMember("Category Description") ? element["Category Description"].asString() : std::string();
    jsonparser::CheckStorable("Category description", description);
    const auto parent = static_cast<ApiDefinitions::CATEGORY_ID>(element.isMember("Parent") ? element["Parent"].asInt() : 0);
    result.push_back(std::make_shared<AddCategoryCommand>(name, description, parent));
  }
}

// Indexing the list that was not sent yields null, over which the loop makes no passes; since
// ValidateFields refuses both lists together, just one loop adds commands. A repeated entry gives
// a repeated command. Quoted ids pass validation but fail at asInt here.
void JsonParser::DeleteCategories(Commands_t& result, Json::Value& root) {
  for (const Json::Value& name : root[jsonparser::CATEGORY_NAMES]) {
    result.push_back(std::make_shared<DeleteCategoryCommand>(name.asString()));
  }
  for (const Json::Value& id : root[jsonparser::CATEGORY_IDS]) {
    result.push_back(std::make_shared<DeleteCategoryCommand>(static_cast<ApiDefinitions::CATEGORY_ID>(id.asInt())));
  }
}

namespace jsonparser {
// Names the command's category from the body: by name when given, else by
// id. A "Category ID" that is not a number raises the library's error.
template <class CommandPtr>
void NameCategory(CommandPtr& command, Json::Value& root) {
  // When only a name was sent, this lookup inserts a null "Category ID" into root and reads it as
  // 0. The field then counts as present, so ValidateFields has to run earlier.
  const int id = root[CAT_ID].asInt();
  if (root.isMember(CATEGORY_NAME)) {
    command->SetName(root[CATEGORY_NAME].asString());
  } else {
    command->SetExternalId(static_cast<ApiDefinitions::CATEGORY_ID>(id));
  }
}
}  // namespace jsonparser

// An absent or empty list adds no command and returns before NameCategory, so the category id is
// not converted to a number in that case.
template <class CommandPtr>
void JsonParser::CreateUrlsCommand(CommandPtr command, Json::Value& root, Commands_t& result) {
  if (!root.isMember(jsonparser::URLS) || root[jsonparser::URLS].empty()) return;
  jsonparser::NameCategory(command, root);
  for (const Json::Value& url : root[jsonparser::URLS]) command->AddUrl(url.asString());
  // A refused entry shows up as text in the command's result, so the result must be empty after
  // the loop for the command to be kept.
  if (!command->GetResult().empty()) throw CommandBase::IllegalValue(command->GetResult());
  result.push_back(command);
}

// Works as CreateUrlsCommand does. An error here also discards a URL command already in the list,
// because the exception leaves ParseJsonRequest.
template <class CommandPtr>
void JsonParser::CreateIpsCommand(CommandPtr command, Json::Value& root, Commands_t& result) {
  if (!root.isMember(jsonparser::IPS) || root[jsonparser::IPS].empty()) return;
  jsonparser::NameCategory(command, root);
  for (const Json::Value& ip : root[jsonparser::IPS]) command->AddIp(ip.asString());
  if (!command->GetResult().empty()) throw CommandBase::IllegalValue(command->GetResult());
  result.push_back(command);
}

// The template bodies are visible only in this source file, so these lines let other translation
// units link against the four command types. A further type used elsewhere needs its own line.
template void JsonParser::CreateUrlsCommand(std::shared_ptr<AddUrlsCommand>, Json::Value&, Commands_t&);
template void JsonParser::CreateUrlsCommand(std::shared_ptr<DeleteUrlsCommand>, Json::Value&, Commands_t&);
template void JsonParser::CreateIpsCommand(std::shared_ptr<AddIpsCommand>, Json::Value&, Commands_t&);
template void JsonParser::CreateIpsCommand(std::shared_ptr<DeleteIpsCommand>, Json::Value&, Commands_t&);

// The match is exact and case-sensitive: "foo" does not find "Foo". Subcategories held inside an
// entry are not searched.
bool JsonParser::IsApiCategoryName(std::string catName, ApiDefinitions::Categories_t apiCats) {
  for (const auto& category : apiCats) {
    if (category.m_name == catName) return true;
  }
  return false;
}

bool JsonParser::IsApiCategoryId(std::string catId, ApiDefinitions::Categories_t apiCats) {
  for (const auto& category : apiCats) {
    if (std::to_string(category.m_id) == catId) return true;
  }
  return false;
}

// An empty list passes, so a delete request with no entries yields no commands and no error.
bool JsonParser::AreAllApiCategoryNames(Json::Value categoryNames, ApiDefinitions::Categories_t apiCats) {
  for (const Json::Value& name : categoryNames) {
    if (!IsApiCategoryName(name.asString(), apiCats)) return false;
  }
  return true;
}

bool JsonParser::AreAllApiCategoryIds(Json::Value categoryIds, ApiDefinitions::Categories_t apiCats) {
  for (const Json::Value& id : categoryIds) {
    if (!IsApiCategoryId(id.asString(), apiCats)) return false;
  }
  return true;
}
