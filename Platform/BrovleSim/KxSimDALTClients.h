#ifndef KXSIMDALTCLIENTS_H
#define KXSIMDALTCLIENTS_H

class KxDALTClientCache;

// Fills the integration partners' allow list from the store's section
//   "daltClients": { "allowed": [ "a.b.c.d", ... ] }
// A missing section gives the empty list (every partner admitted); entries
// that are not IPv4 texts are skipped.
void KxSimFillDALTClientCache(KxDALTClientCache& cache);

#endif
