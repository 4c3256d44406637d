#ifndef KXSIMEMBEDDEDURL_H
#define KXSIMEMBEDDEDURL_H

class KxEmbeddedUrlCache;

// Fills an embedded-URL configuration cache from the store's section
//   "embeddedUrl": { "enabled": true, "disabledRules": [ <rule id>... ] }
// Missing keys keep the defaults (on, none disabled); a value of the wrong
// type is ignored the same way.
void KxSimFillEmbeddedUrlCache(KxEmbeddedUrlCache& cache);

#endif
