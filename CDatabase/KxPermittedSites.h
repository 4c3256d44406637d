/* Sites the database always permits: IPv4 and IPv6 addresses and host
 * names, each in an unbalanced binary tree keyed by a string hash, with
 * equal keys chained. Filled once by the load, then only read, so lookups
 * may run concurrently; no lock of its own. Host names match byte-exact. */
#ifndef KXPERMITTEDSITES_H
#define KXPERMITTEDSITES_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxBtreeHostName_ {
  char* m_name; /* m_length bytes, not terminated */
  uint32_t m_length;
} KxBtreeHostName;

typedef struct KxBtreeNode_ {
  KxCEIPAddress* m_ipAddress;
  uint32_t m_key;
  KxBtreeHostName* m_hostname;
  struct KxBtreeNode_* m_left;
  struct KxBtreeNode_* m_right;
  struct KxBtreeNode_* m_nextInBucket;
} KxBtreeNode;

typedef struct KxPermittedSites_ {
  KxBtreeNode* m_ipRoot;
  KxBtreeNode* m_hostnameRoot;
} KxPermittedSites;

void KxPermittedSitesInit(KxPermittedSites* self);
/* 99 (and nothing loaded) without the IPv4 section; entries added before a
 * failure stay. */
KX_ERROR_CODE KxPermittedSitesLoad(KxPermittedSites* self, KxDatabaseHandle* handle);
KX_ERROR_CODE KxPermittedSitesLoadIPv4Addresses(KxPermittedSites* self, KxFilePointer* pointer);
KX_ERROR_CODE KxPermittedSitesLoadIPv6Addresses(KxPermittedSites* self, KxFilePointer* pointer);
KX_ERROR_CODE KxPermittedSitesLoadHostnames(KxPermittedSites* self, KxFilePointer* pointer);
KX_ERROR_CODE KxPermittedSitesAddIpAddress(KxPermittedSites* self, const KxCEIPAddress* ipAddress);
/* 85 for a length of 0. */
KX_ERROR_CODE KxPermittedSitesAddHostname(KxPermittedSites* self, const char* hostname, uint32_t length);
KX_ERROR_CODE KxPermittedSitesAddNode(KxBtreeNode* root, uint32_t key, const KxCEIPAddress* ipAddress,
                                      const char* hostname, uint32_t length);
KxBtreeNode* KxPermittedSitesBinaryTreeSearch(KxBtreeNode* root, const KxCEIPAddress* ipAddress, uint32_t key,
                                              const char* hostname, uint32_t length);
int32_t KxPermittedSitesHostnameMatch(const KxPermittedSites* self, const char* hostname, uint32_t length);
int32_t KxPermittedSitesIPaddressMatch(const KxPermittedSites* self, const KxCEIPAddress* ipAddress);
void KxPermittedSitesDestroyTree(KxBtreeNode* root);
void KxPermittedSitesDestroy(KxPermittedSites* self);

#ifdef __cplusplus
}
#endif

#endif
