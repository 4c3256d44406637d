/*
 * Turns JSON text into calls on a database builder, or for an rtu6 description straight into
 * bytes. Each public function that takes JSON parses it again through ParseRoot, and the two
 * Describes functions let a caller pick the loader by top-level key. Values pass through small
 * converters that take the field's path, so a refusal raised by Bad is a runtime_error naming the
 * place. Loaders hand data over as they go, so after a failure the builder may be partly filled
 * and should be dropped. AddSyntheticSites skips JSON and generates its sites from a seed.
 */
#include "KxMasterDbDescription.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <stdexcept>

#include "KxCategorySections.h"
#include "KxClassSections.h"

namespace kxdbgen {

namespace {

// Being noreturn, it can end a function that returns a value, such as Service or the digit lambda
// in FromHex, and code after a failed check can rely on the check.
[[noreturn]] void Bad(const std::string& what) { throw std::runtime_error("masterdb description: " + what); }

// Needs an integral JSON value, so null, and with it a missing key, is refused; a caller wanting a
// default must supply it first. A real with no fraction, such as 3.0, passes. The sign is tested
// before asUInt64, which throws on negatives. The cast loses nothing as long as max fits 32 bits,
// as it does for the callers here.
std::uint32_t Number(const Json::Value& v, const std::string& what, std::uint64_t max) {
  if (!v.isIntegral() || (v.isInt64() && v.asInt64() < 0) || v.asUInt64() > max) {
    Bad(what + " must be a whole number from 0 to " + std::to_string(max));
  }
  return static_cast<std::uint32_t>(v.asUInt64());
}

// Tests the type first because asString would also convert numbers and booleans. A missing key
// arrives as null and is refused.
std::string Text(const Json::Value& v, const std::string& what) {
  if (!v.isString()) Bad(what + " must be a string");
  return v.asString();
}

std::uint32_t ParseIPv4(const Json::Value& v, const std::string& what) {
  in_addr a;
  if (!v.isString() || ::inet_pton(AF_INET, v.asCString(), &a) != 1) Bad(what + " is not an IPv4 address");
  return ntohl(a.s_addr);
}

// The bytes stay in network order, first byte of the address first; unlike ParseIPv4 there is no
// swap.
std::array<std::uint8_t, 16> ParseIPv6(const Json::Value& v, const std::string& what) {
  std::array<std::uint8_t, 16> out;
  if (!v.isString() || ::inet_pton(AF_INET6, v.asCString(), out.data()) != 1) Bad(what + " is not an IPv6 address");
  return out;
}

// Two digits make one byte, the high half first, in either letter case: "0102ff" gives 01 02 FF.
// Spaces and a 0x prefix are refused, and an empty string gives no bytes.
std::string FromHex(const std::string& hex, const std::string& what) {
  if (hex.size() % 2 != 0) Bad(what + " has an odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      Bad(what + " holds a character that is not a hex digit");
    };
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

// A number is taken as it stands, whether or not the table lists it; only a string is looked up,
// by exact lower-case match. So 130 and "https" mean the same service.
std::uint16_t Service(const Json::Value& v, const std::string& what) {
  if (v.isIntegral()) return static_cast<std::uint16_t>(Number(v, what, 0xFFFF));
  static const std::pair<const char*, std::uint16_t> names[] = {
      {"ftp", 1},    {"http", 2},    {"gopher", 4},     {"irc", 8},    {"news", 16},
      {"telnet", 32}, {"realaudio", 64}, {"other", 128}, {"https", 130}};
  const std::string s = Text(v, what);
  for (const auto& n : names) {
    if (s == n.first) return n.second;
  }
  Bad(what + " names no service: " + s);
}

// A missing list counts as empty. Order and repeats are kept as given.
std::vector<std::uint16_t> Categories(const Json::Value& v, const std::string& what) {
  std::vector<std::uint16_t> out;
  if (v.isNull()) return out;
  if (!v.isArray()) Bad(what + " must be an array");
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) out.push_back(static_cast<std::uint16_t>(Number(v[i], what, 0xFFFF)));
  return out;
}

std::vector<std::string> Names(const Json::Value& v, const std::string& what) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  if (!v.isArray()) Bad(what + " must be an array");
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) out.push_back(Text(v[i], what));
  return out;
}

// The lists are optional: a missing key reads as null, which Names and Categories turn into an
// empty vector and the loops below pass over. Within them, each protocol needs a service and each
// path entry needs its path.
Site ParseSite(const Json::Value& j, const std::string& what) {
  if (!j.isObject()) Bad(what + " must be an object");
  Site s;
  s.hostnames = Names(j["hosts"], what + ".hosts");
  s.domains = Names(j["domains"], what + ".domains");
  s.tlds = Names(j["tlds"], what + ".tlds");
  for (const Json::Value& ip : j["ipv4"]) s.ipv4.push_back(ParseIPv4(ip, what + ".ipv4"));
  for (const Json::Value& ip : j["ipv6"]) s.ipv6.push_back(ParseIPv6(ip, what + ".ipv6"));
  for (const Json::Value& r : j["ranges"]) {
    if (!r.isArray() || r.size() != 2) Bad(what + ".ranges entries are [first, last]");
    std::uint32_t a = ParseIPv4(r[0], what + ".ranges"), b = ParseIPv4(r[1], what + ".ranges");
    // Host-order values make this a true numeric comparison. Equal ends are allowed and describe a
    // single address.
    if (a > b) Bad(what + ".ranges: first address after last");
    s.ranges.emplace_back(a, b);
  }
  for (const Json::Value& p : j["protocols"]) {
    Protocol proto;
    proto.service = Service(p["service"], what + ".protocols.service");
    proto.categories = Categories(p["categories"], what + ".protocols.categories");
    for (const Json::Value& f : p["paths"]) {
      // Paths keep their input order here; the order in the file is left to the builder.
      proto.filenames.push_back({Text(f["path"], what + ".paths.path"), Categories(f["categories"], what + ".paths")});
    }
    s.protocols.push_back(std::move(proto));
  }
  return s;
}

// Declared ahead because Item and Items call each other: an entry or a list holds items of its
// own.
void Items(const Json::Value& items, KxDbByteWriter& out, const std::string& what);

void Item(const Json::Value& item, KxDbByteWriter& out, const std::string& what) {
  // With exactly one member, front() below is sure to exist and the kind can't be ambiguous.
  if (!item.isObject() || item.size() != 1) Bad(what + ": each item is an object with one key");
  const std::string kind = item.getMemberNames().front();
  const Json::Value& v = item[kind];
  if (kind == "u8") {
    out.U8(static_cast<std::uint8_t>(Number(v, what + ".u8", 0xFF)));
  } else if (kind == "u16") {
    out.U16(static_cast<std::uint16_t>(Number(v, what + ".u16", 0xFFFF)));
  } else if (kind == "u32") {
    out.U32(Number(v, what + ".u32", 0xFFFFFFFFu));
  } else if (kind == "compact") {
    out.Compact(Number(v, what + ".compact", 0xFFFFFFFFu));
  } else if (kind == "string") {
    out.String(Text(v, what + ".string"));
  } else if (kind == "text16") {
    const std::string text = Text(v, what + ".text16");
    // The limit counts UTF-8 bytes, not characters, so accented text reaches it sooner.
    if (text.size() > 0xFFFF) Bad(what + ".text16 is longer than 65535 bytes");
    out.Text16(text);
  } else if (kind == "hex") {
    out.Raw(FromHex(Text(v, what + ".hex"), what + ".hex"));
  } else if (kind == "entry" || kind == "entry2") {
    // The body is written to its own buffer first because its size goes in front of it. The size
    // covers the body alone, not the numbers before it: an entry2 with first 1, second 2 and one
    // u8 of 9 comes out as 00 01 00 02 01 09.
    KxDbByteWriter body;
    Items(v["items"], body, what + "." + kind);
    if (kind == "entry") {
      out.U16(static_cast<std::uint16_t>(Number(v["type"], what + ".entry.type", 0xFFFF)));
    } else {
      out.U16(static_cast<std::uint16_t>(Number(v["first"], what + ".entry2.first", 0xFFFF)));
      out.U16(static_cast<std::uint16_t>(Number(v["second"], what + ".entry2.second", 0xFFFF)));
    }
    out.Compact(static_cast<std::uint32_t>(body.Size()));
    out.Raw(body.Bytes());
  } else if (kind == "list") {
    if (!v.isArray()) Bad(what + ".list must be an array of item arrays");
    // The count is the number of elements, not of items or bytes. Elements follow with no length
    // or separator between them, so a reader has to know how each one is laid out.
    out.Compact(v.size());
    for (const Json::Value& element : v) Items(element, out, what + ".list");
  } else {
    Bad(what + ": unknown item kind " + kind);
  }
}

void Items(const Json::Value& items, KxDbByteWriter& out, const std::string& what) {
  // No items means no bytes, which lets an entry have an empty body and a section consist of "hex"
  // alone.
  if (items.isNull()) return;
  if (!items.isArray()) Bad(what + ".items must be an array");
  for (const Json::Value& item : items) Item(item, out, what);
}

Json::Value ParseRoot(const std::string& jsonText) {
  Json::CharReaderBuilder rb;
  // Without this a repeated key would silently replace the earlier one, and part of the
  // description would be lost.
  rb["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &errors)) {
    Bad("not valid JSON: " + errors);
  }
  // Checked here so that callers can use isMember on the result straight away; jsoncpp allows that
  // only on an object or null.
  if (!root.isObject()) Bad("the top level must be an object");
  return root;
}

// Returns the same reference it was given, which is valid while the parsed root lives. Null passes
// because its size is 0, so index loops over it do nothing.
const Json::Value& Array(const Json::Value& v, const std::string& what) {
  if (!v.isNull() && !v.isArray()) Bad(what + " must be an array");
  return v;
}

// Runs one builder call; its refusal becomes a description error naming the item.
template <typename Call>
void Feed(const std::string& what, Call call) {
  // Only invalid_argument is translated; other exceptions pass through unchanged.
  try {
    call();
  } catch (const std::invalid_argument& e) {
    Bad(what + ": " + e.what());
  }
}

// The names are written in language 0 (English), as the service reads them.
constexpr std::uint16_t kEnglish = 0;
// Marks an unused position in section 290, so no category may bear this number and the highest
// usable one is 65534.
constexpr std::uint16_t kEmptyPosition = 65535;

// The fallback applies only to an absent key. An explicit null is found by get, and Number then
// refuses it.
std::uint16_t Field16(const Json::Value& object, const char* key, const std::string& what, std::uint32_t fallback) {
  return static_cast<std::uint16_t>(Number(object.get(key, fallback), what + "." + key, 0xFFFF));
}

// "categories": sections 290 (positions 1 to the highest number, the others
// empty), 294 (the priorities given) and 311 (the attributes given).
void AddCategoryLists(const Json::Value& categories, KxMasterDbBuilder& builder) {
  // Unlike the optional lists, null is refused here: the caller has already seen that the key is
  // present.
  if (!categories.isArray()) Bad("categories must be an array");
  std::vector<CategoryEntry> entries;
  std::vector<CategoryPriority> priorities;
  std::vector<CategoryAttribute> attributes;
  for (Json::ArrayIndex i = 0; i < categories.size(); ++i) {
    const std::string what = "categories[" + std::to_string(i) + "]";
    const Json::Value& c = categories[i];
    if (!c.isObject()) Bad(what + " must be an object");
    const auto number = static_cast<std::uint16_t>(Number(c["number"], what + ".number", kEmptyPosition - 1));
    if (number == 0) Bad(what + ".number must be 1 or more");
    // Grows the list to the highest number so far and fills the gap with empty positions; the size
    // test keeps a later, smaller number from cutting it short. With 3 and then 1, the list has
    // three positions from the start and the second stays empty. The reference below is taken
    // after the resize, which could move the entries.
    if (entries.size() < number) entries.resize(number, CategoryEntry{kEmptyPosition, 0, 0, {}});
    CategoryEntry& e = entries[number - 1];
    // A position that no longer holds the empty marker was filled by an earlier category.
    if (e.number != kEmptyPosition) Bad(what + ".number " + std::to_string(number) + " is listed twice");
    e.number = number;
    e.parent = Field16(c, "parent", what, 0);
    e.disposition = Field16(c, "disposition", what, 0);
    e.descriptions.push_back(
        {kEnglish, Text(c["name"], what + ".name"), Text(c.get("description", ""), what + ".description")});
    // Presence decides, not the value: a priority of 0 that is given gets a record, while an
    // absent one gets none. The attributes below work the same way.
    if (c.isMember("priority")) priorities.push_back({number, Field16(c, "priority", what, 0)});
    static const std::pair<const char*, std::uint16_t> kinds[] = {
        {"reputation", 1}, {"hierarchy", 2}, {"severity", 3}, {"security", 4}};
    // A category's attributes come out in the order of this table, whatever their order in the
    // JSON.
    for (const auto& [key, type] : kinds) {
      if (c.isMember(key)) attributes.push_back({number, type, Field16(c, key, what, 0)});
    }
  }
  // Reached only once the whole array has passed, so a bad category adds none of the three
  // sections. All three are added even when there is nothing to put in them, which is why
  // LoadDescription refuses their ids elsewhere.
  builder.AddSection(290, EncodeCategoryEntriesSection(entries));
  builder.AddSection(294, EncodeCategoryPrioritiesSection(priorities));
  builder.AddSection(311, EncodeCategoryAttributesSection(attributes));
}

// "protocols": section 307.
void AddProtocolList(const Json::Value& protocols, KxMasterDbBuilder& builder) {
  if (!protocols.isObject()) Bad("protocols must be an object");
  std::vector<ProtocolGroupRecord> groups;
  std::vector<ProtocolRecord> records;
  // Holds the numbers of the groups, which are all read before the first protocol; that way a
  // protocol may name any listed group, whatever the order of the keys in the JSON.
  std::set<std::uint16_t> groupNumbers;
  const Json::Value& g = Array(protocols["groups"], "protocols.groups");
  for (Json::ArrayIndex i = 0; i < g.size(); ++i) {
    const std::string what = "protocols.groups[" + std::to_string(i) + "]";
    if (!g[i].isObject()) Bad(what + " must be an object");
    ProtocolGroupRecord r;
    r.number = static_cast<std::uint16_t>(Number(g[i]["number"], what + ".number", 0x7FFF));
    // insert reports false in second when the number is already in the set, so one call both
    // records it and finds the repeat.
    if (!groupNumbers.insert(r.number).second) Bad(what + ".number " + std::to_string(r.number) + " is listed twice");
    r.names.push_back({kEnglish, Text(g[i]["name"], what + ".name")});
    groups.push_back(std::move(r));
  }
  const Json::Value& p = Array(protocols["protocols"], "protocols.protocols");
  for (Json::ArrayIndex i = 0; i < p.size(); ++i) {
    const std::string what = "protocols.protocols[" + std::to_string(i) + "]";
    if (!p[i].isObject()) Bad(what + " must be an object");
    ProtocolRecord r;
    r.number = static_cast<std::uint16_t>(Number(p[i]["number"], what + ".number", 0x7FFF));
    r.group = static_cast<std::uint16_t>(Number(p[i]["group"], what + ".group", 0x7FFF));
    if (groupNumbers.count(r.group) == 0) Bad(what + ".group " + std::to_string(r.group) + " is not a listed group");
    r.disposition = Field16(p[i], "disposition", what, 0);
    r.names.push_back({kEnglish, Text(p[i]["name"], what + ".name")});
    r.criteria = Names(p[i]["criteria"], what + ".criteria");
    records.push_back(std::move(r));
  }
  // An empty "protocols" object still produces this section, with no groups and no records.
  builder.AddSection(307, EncodeProtocolSection(groups, records));
}

}  // namespace

// Text that is not a valid JSON object throws here instead of giving false, the same as in the
// loaders.
bool DescribesCustomDb(const std::string& jsonText) { return ParseRoot(jsonText).isMember("customDb"); }

bool DescribesRtu6(const std::string& jsonText) { return ParseRoot(jsonText).isMember("rtu6"); }

std::string BuildRtu6(const std::string& jsonText) {
  const Json::Value root = ParseRoot(jsonText);
  // Other keys would have no effect on the result, so they are refused rather than dropped in
  // silence.
  if (root.size() != 1 || !root.isMember("rtu6")) Bad("rtu6 must be the only top-level key");
  const Json::Value& u = root["rtu6"];
  if (!u.isObject()) Bad("rtu6 must be an object");
  KxDbByteWriter out;
  // Three 32-bit numbers come first, this fixed value, the version and the sequence, so the result
  // is at least 12 bytes long even without items. The version is required; the sequence defaults
  // to 0.
  out.U32(0x01191960u);
  out.U32(Number(u["version"], "rtu6.version", 0xFFFFFFFFu));
  out.U32(Number(u.get("sequence", 0), "rtu6.sequence", 0xFFFFFFFFu));
  Items(u["items"], out, "rtu6");
  return out.Bytes();
}

void LoadCustomDbDescription(const std::string& jsonText, CustomDBBuilder& builder) {
  const Json::Value root = ParseRoot(jsonText);
  if (root.size() != 1 || !root.isMember("customDb")) Bad("customDb must be the only top-level key");
  const Json::Value& db = root["customDb"];
  if (!db.isObject()) Bad("customDb must be an object");
  const Json::Value& categories = Array(db["categories"], "customDb.categories");
  for (Json::ArrayIndex i = 0; i < categories.size(); ++i) {
    const std::string what = "customDb.categories[" + std::to_string(i) + "]";
    const Json::Value& c = categories[i];
    if (!c.isObject()) Bad(what + " must be an object");
    const auto id = static_cast<std::uint16_t>(Number(c["id"], what + ".id", 0xFFFF));
    const std::string lang = Text(c.get("lang", "en-US"), what + ".lang");
    const std::string name = Text(c["name"], what + ".name");
    const std::string description = Text(c.get("description", ""), what + ".description");
    const auto parent = static_cast<std::uint16_t>(Number(c.get("parent", 0), what + ".parent", 0xFFFF));
    // The fields are converted before Feed, so their errors name the exact field, while a refusal
    // by the builder itself names the whole entry. The lambda runs at once, which makes capturing
    // the locals by reference sound.
    Feed(what, [&] { builder.AddCategory(id, lang, name, description, parent); });
  }
  const Json::Value& urls = Array(db["urls"], "customDb.urls");
  for (Json::ArrayIndex i = 0; i < urls.size(); ++i) {
    const std::string what = "customDb.urls[" + std::to_string(i) + "]";
    if (!urls[i].isObject()) Bad(what + " must be an object");
    const std::string url = Text(urls[i]["url"], what + ".url");
    const std::vector<std::uint16_t> cats = Categories(urls[i]["categories"], what + ".categories");
    Feed(what, [&] { builder.AddURL(url, cats); });
  }
  const Json::Value& v4 = Array(db["ipv4"], "customDb.ipv4");
  for (Json::ArrayIndex i = 0; i < v4.size(); ++i) {
    const std::string what = "customDb.ipv4[" + std::to_string(i) + "]";
    if (!v4[i].isObject()) Bad(what + " must be an object");
    // ParseIPv4 gives host order and htonl turns it back, so this builder is handed network-order
    // values, unlike the ranges of a Site. The two ends are not compared here, as their numeric
    // order is lost on a little-endian machine.
    const std::uint32_t first = htonl(ParseIPv4(v4[i]["first"], what + ".first"));
    const std::uint32_t last = htonl(ParseIPv4(v4[i]["last"], what + ".last"));
    const std::vector<std::uint16_t> cats = Categories(v4[i]["categories"], what + ".categories");
    Feed(what, [&] { builder.AddIPv4Range(first, last, cats); });
  }
  const Json::Value& v6 = Array(db["ipv6"], "customDb.ipv6");
  for (Json::ArrayIndex i = 0; i < v6.size(); ++i) {
    const std::string what = "customDb.ipv6[" + std::to_string(i) + "]";
    if (!v6[i].isObject()) Bad(what + " must be an object");
    CustomDBBuilder::IPv6Words first, last;
    const auto a = ParseIPv6(v6[i]["first"], what + ".first");
    const auto b = ParseIPv6(v6[i]["last"], what + ".last");
    // Copies the 16 address bytes unchanged, so each word holds network order in memory and its
    // numeric value depends on the machine.
    std::memcpy(first.data(), a.data(), a.size());
    std::memcpy(last.data(), b.data(), b.size());
    const std::vector<std::uint16_t> cats = Categories(v6[i]["categories"], what + ".categories");
    Feed(what, [&] { builder.AddIPv6Range(first, last, cats); });
  }
}

void LoadDescription(const std::string& jsonText, KxMasterDbBuilder& builder) {
  const Json::Value root = ParseRoot(jsonText);
  // Top-level keys that are not known are ignored further down, so without these two checks such a
  // description would load as an empty master database.
  if (root.isMember("customDb")) Bad("customDb describes a custom database, not a master database");
  if (root.isMember("rtu6")) Bad("rtu6 describes a version-6 update, not a master database");
  if (root.isMember("info")) {
    const Json::Value& i = root["info"];
    DbInfo info;
    // Once "info" is present it must have a version; the other fields fall back to 0. The date
    // parts are checked only for fitting 16 bits, not as a calendar date.
    info.version = Number(i["version"], "info.version", 0xFFFFFFFFu);
    info.previousVersion = Number(i.get("previousVersion", 0), "info.previousVersion", 0xFFFFFFFFu);
    info.year = static_cast<std::uint16_t>(Number(i.get("year", 0), "info.year", 0xFFFF));
    info.month = static_cast<std::uint16_t>(Number(i.get("month", 0), "info.month", 0xFFFF));
    info.day = static_cast<std::uint16_t>(Number(i.get("day", 0), "info.day", 0xFFFF));
    builder.SetInfo(info);
  }
  if (root.isMember("rtxu")) {
    const Json::Value& r = root["rtxu"];
    RTxUInfo info;
    info.updateType = static_cast<std::uint8_t>(Number(r.get("updateType", 0), "rtxu.updateType", 0xFF));
    info.eventId = Number(r.get("eventId", 0), "rtxu.eventId", 0xFFFFFFFFu);
    info.reasonId = Number(r.get("reasonId", 0), "rtxu.reasonId", 0xFFFFFFFFu);
    builder.SetRTxUInfo(info);
  }
  // Called whether or not the key is there, so a missing "logicalEof" switches off a setting made
  // on the builder earlier.
  builder.SetLogicalEof(root.get("logicalEof", false).asBool());
  for (const char* list : {"sites", "sites71"}) {
    const Json::Value& sites = root[list];
    if (sites.isNull()) continue;
    if (!sites.isArray()) Bad(std::string(list) + " must be an array");
    for (Json::ArrayIndex i = 0; i < sites.size(); ++i) {
      // "sites" goes to list 295 and "sites71" to 305. The index in the path is what makes an
      // error read like sites[0].ipv4.
      builder.AddSite(ParseSite(sites[i], std::string(list) + "[" + std::to_string(i) + "]"),
                      std::strcmp(list, "sites") == 0 ? 295 : 305);
    }
  }
  // The key alone is enough: an empty "sites71" array adds no site but still asks for the second
  // list.
  if (root.isMember("sites71")) builder.SetWriteSecondList(true);
  const bool categories = root.isMember("categories"), protocols = root.isMember("protocols");
  if (categories) AddCategoryLists(root["categories"], builder);
  if (protocols) AddProtocolList(root["protocols"], builder);
  for (const Json::Value& s : root["sections"]) {
    const std::uint16_t id = static_cast<std::uint16_t>(Number(s["id"], "sections.id", 0xFFFF));
    // Five ids are refused in any description. The category ids and 307 are refused only when
    // their own field is present, so a description without "categories" may still give 290 as raw
    // items or hex.
    if (id == 295 || id == 305 || id == 256 || id == 297 || id == 261 ||
        (categories && (id == 290 || id == 294 || id == 311)) || (protocols && id == 307)) {
      Bad("sections.id " + std::to_string(id) + " is written from its own field");
    }
    KxDbByteWriter bytes;
    // "hex" and "items" may be combined, in which case the hex bytes come first. With neither, the
    // section is added empty.
    if (s.isMember("hex")) bytes.Raw(FromHex(Text(s["hex"], "sections.hex"), "sections.hex"));
    Items(s["items"], bytes, "sections[" + std::to_string(id) + "]");
    builder.AddSection(id, bytes.Bytes());
  }
}

void AddSyntheticSites(KxMasterDbBuilder& builder, std::uint32_t count, std::uint32_t seed) {
  // The standard fixes the output of mt19937, and the code takes remainders instead of using
  // library distributions, whose results may differ between implementations. The same count and
  // seed therefore describe the same sites everywhere. The seed affects categories and path counts
  // only, not names or addresses.
  std::mt19937 rng(seed);
  // One Site object is reused for the whole run to save allocations, so each pass must overwrite
  // or clear whatever the last one set; the ipv6 and ranges lists are cleared because most passes
  // add nothing to them.
  Site site;
  site.domains.resize(1);
  site.hostnames.resize(1);
  site.protocols.resize(1);
  Protocol& http = site.protocols[0];
  http.service = 2;
  http.categories.resize(1);
  std::string name;
  for (std::uint32_t i = 0; i < count; ++i) {
    name = "site" + std::to_string(i) + ".example";
    site.domains[0] = name;
    site.hostnames[0] = "www." + name;
    site.ipv4.assign(1, 0x0A000000u + i);
    site.ipv6.clear();
    if (i % 10 == 0) {
      // Starts with 2001:db8 and the remaining bytes are zero; the loop then puts i in the last
      // four, high byte first, so site 10 gets 2001:db8::a.
      std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
      for (int b = 0; b < 4; ++b) a[12 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      site.ipv6.push_back(a);
    }
    site.ranges.clear();
    if (i % 50 == 0) site.ranges.emplace_back(0x20000000u + i * 256u, 0x20000000u + i * 256u + 255u);
    http.categories[0] = static_cast<std::uint16_t>(1 + rng() % 90);
    // Zipf-like: the i-th site has about 2000 / (i + 1) paths, plus a few.
    const std::uint32_t paths = static_cast<std::uint32_t>(2000.0 / (i + 1.0)) + rng() % 3;
    // The first site gets 2000 to 2002 paths and site 299 gets 6 to 8; from site 2000 on the
    // quotient is 0, so a site may have none. Resizing keeps old elements, and the loop below
    // overwrites each of them.
    http.filenames.resize(paths);
    for (std::uint32_t p = 0; p < paths; ++p) {
      Filename& f = http.filenames[p];
      // The page number keeps names unique within a site while p % 7 spreads them over seven
      // directories: path 8 is dir1/page8.html.
      f.name = "dir" + std::to_string(p % 7) + "/page" + std::to_string(p) + ".html";
      f.categories.assign(1, static_cast<std::uint16_t>(1 + rng() % 90));
    }
    builder.AddSite(site, 295);
  }
}

}  // namespace kxdbgen
