#ifndef KXMASTERDBDESCRIPTION_H
#define KXMASTERDBDESCRIPTION_H

#include <cstdint>
#include <string>

#include "KxMasterDbBuilder.h"

namespace kxdbgen {

// Fills a builder from a JSON description:
//   {
//     "info": {"version": 7001, "previousVersion": 7000, "year": 2024, "month": 5, "day": 1},
//     "rtxu": {"updateType": 1, "eventId": 2, "reasonId": 3},
//     "logicalEof": true,
//     "sites":   [SITE, ...],          (section 295)
//     "sites71": [SITE, ...],          (section 305)
//     "sections": [{"id": 290, "hex": "0a0b..."} | {"id": 290, "items": [ITEM, ...]}, ...]
//   }
//   SITE: {"hosts": [..], "domains": [..], "tlds": [..], "ipv4": ["10.0.0.1"],
//          "ipv6": ["2001:db8::1"], "ranges": [["10.1.0.0", "10.1.0.255"]],
//          "protocols": [{"service": "http" | 2, "categories": [1, 2],
//                         "paths": [{"path": "a/b.html", "categories": [3]}]}]}
//   ITEM: {"u8": n} {"u16": n} {"u32": n} {"compact": n} {"string": "text"} {"hex": "00ff"}
//         {"entry": {"type": n, "items": [ITEM...]}}         u16 type, compact body length, body
//         {"entry2": {"first": n, "second": n, "items": [..]}}
//         {"list": [[ITEM...], [ITEM...]]}                    compact count, then each element
// Throws std::runtime_error naming the bad field.
void LoadDescription(const std::string& jsonText, KxMasterDbBuilder& builder);

// N synthetic sites for benchmarks: a domain and a "www." host each, an IPv4
// address each, IPv6 addresses and ranges on some, and HTTP path lists whose
// lengths fall off like a Zipf law (the first sites carry hundreds). Same
// seed, same file.
void AddSyntheticSites(KxMasterDbBuilder& builder, std::uint32_t count, std::uint32_t seed);

}  // namespace kxdbgen

#endif
