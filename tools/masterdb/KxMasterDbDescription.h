#ifndef KXMASTERDBDESCRIPTION_H
#define KXMASTERDBDESCRIPTION_H

#include <cstdint>
#include <string>

#include "CustomDBBuilder.h"
#include "KxMasterDbBuilder.h"

namespace kxdbgen {

// Fills a builder from a JSON description:
//   {
//     "info": {"version": 7001, "previousVersion": 7000, "year": 2024, "month": 5, "day": 1},
//     "rtxu": {"updateType": 1, "eventId": 2, "reasonId": 3},
//     "logicalEof": true,
//     "sites":   [SITE, ...],          (section 295)
//     "sites71": [SITE, ...],          (section 305)
//     "categories": [CATEGORY, ...],   (sections 290, 294 and 311)
//     "protocols": {"groups": [{"number": 1, "name": "Web"}, ...],
//                   "protocols": [{"number": 1, "group": 1, "name": "HTTP",
//                                  "disposition": 4, "criteria": ["..."]}, ...]},  (section 307)
//     "sections": [{"id": 290, "hex": "0a0b..."} | {"id": 290, "items": [ITEM, ...]}, ...]
//   }
//   CATEGORY: {"number": 1, "name": "Adult", "description": "", "parent": 0,
//              "disposition": 0, "priority": 10, "reputation": 50, "hierarchy": 1,
//              "severity": 2, "security": 0}
//     Positions without a category are written empty (65535); a priority or
//     attribute is written only when given. Names are in language 0 (English).
//     A section written from "categories" or "protocols" cannot also be raw.
//   SITE: {"hosts": [..], "domains": [..], "tlds": [..], "ipv4": ["10.0.0.1"],
//          "ipv6": ["2001:db8::1"], "ranges": [["10.1.0.0", "10.1.0.255"]],
//          "protocols": [{"service": "http" | 2, "categories": [1, 2],
//                         "paths": [{"path": "a/b.html", "categories": [3]}]}]}
//   ITEM: {"u8": n} {"u16": n} {"u32": n} {"compact": n} {"string": "text"} {"hex": "00ff"}
//         {"text16": "text"}                                  u16 length, then the bytes
//         {"entry": {"type": n, "items": [ITEM...]}}         u16 type, compact body length, body
//         {"entry2": {"first": n, "second": n, "items": [..]}}
//         {"list": [[ITEM...], [ITEM...]]}                    compact count, then each element
//
// A description with the key "customDb" (and no other key) describes a custom
// category database instead, written through CustomDBBuilder in this order:
//   {"customDb": {
//     "categories": [{"id": 1900, "lang": "en-US", "name": "Shops",
//                     "description": "Online shops", "parent": 0}, ...],
//     "urls": [{"url": "http://shop.example/a", "categories": [1900]}, ...],
//     "ipv4": [{"first": "192.0.2.0", "last": "192.0.2.255", "categories": [1900]}, ...],
//     "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ff", "categories": [1901]}, ...]}}
//   "lang" defaults to "en-US", "description" to "", "parent" to 0 and
//   "categories" to none; the other fields are required.
// A description with the key "rtu6" (and no other key) describes a version-6
// real-time update: magic 0x01191960, version, sequence, then the items (a
// serialised regular-expression list: u16 entry count, then the entries).
//   {"rtu6": {"version": 1234, "sequence": 7, "items": [ITEM, ...]}}
// Throws std::runtime_error naming the bad field.
void LoadDescription(const std::string& jsonText, KxMasterDbBuilder& builder);
void LoadCustomDbDescription(const std::string& jsonText, CustomDBBuilder& builder);
// True when the description holds the key "customDb" (throws on bad JSON).
bool DescribesCustomDb(const std::string& jsonText);
bool DescribesRtu6(const std::string& jsonText);
// The file's bytes, plain.
std::string BuildRtu6(const std::string& jsonText);

// N synthetic sites for benchmarks: a domain and a "www." host each, an IPv4
// address each, IPv6 addresses and ranges on some, and HTTP path lists whose
// lengths fall off like a Zipf law (the first sites carry hundreds). Same
// seed, same file.
void AddSyntheticSites(KxMasterDbBuilder& builder, std::uint32_t count, std::uint32_t seed);

}  // namespace kxdbgen

#endif
