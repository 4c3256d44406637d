/* Safe-search rules of a master database: per search-engine id, the host
 * names and addresses it applies to (two unbalanced binary trees keyed by a
 * string hash, equal keys of other entries sent right), one key/value pair
 * and names by language. Filled once by the load, then only read: matches and
 * accessors may run concurrently; no lock of its own. */
#ifndef KXSAFESEARCH_H
#define KXSAFESEARCH_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

typedef uint16_t KxSafeSearchId_t;

typedef struct KxSafeSearchBtreeHostName_ {
  char* m_name; /* terminated copy */
  uint32_t m_length;
} KxSafeSearchBtreeHostName;

typedef struct KxSafeSearchBtreeNode_ {
  KxCEIPAddress* m_ipAddress; /* address nodes only */
  uint32_t m_key;
  uint32_t* m_safeSearchIdList; /* in the order added */
  uint32_t m_numberSafeSearchIds;
  KxSafeSearchBtreeHostName* m_hostname; /* host-name nodes only */
  struct KxSafeSearchBtreeNode_* m_left;
  struct KxSafeSearchBtreeNode_* m_right;
} KxSafeSearchBtreeNode;

typedef struct KxSafeSearchKeyValueContainer_ {
  uint32_t m_safeSearchId;
  uint16_t m_keyLen;
  char* m_key; /* null when empty */
  uint16_t m_valueLength;
  char* m_value;
} KxSafeSearchKeyValueContainer;

typedef struct KxSafeSearchKeyValueList_ {
  int32_t numberOfKeys;
  KxSafeSearchKeyValueContainer* m_keys;
} KxSafeSearchKeyValueList;

typedef struct KxSafeSearchLanguageName_ {
  uint16_t m_languageId;
  char* m_name; /* null when empty */
  int32_t m_length;
} KxSafeSearchLanguageName;

typedef struct KxSafeSearchLanguageNameList_ {
  uint32_t m_numberOfNames;
  KxSafeSearchLanguageName* m_names;
} KxSafeSearchLanguageNameList;

typedef struct KxSafeSearchIdToNameList_ {
  uint32_t m_id;
  KxSafeSearchLanguageNameList* m_list; /* null when a failed load left the entry empty */
} KxSafeSearchIdToNameList;

typedef struct KxSafeSearchNameMapping_ {
  uint32_t m_numberOfIds;
  KxSafeSearchIdToNameList* m_list;
} KxSafeSearchNameMapping;

typedef struct KxSafeSearchData_ {
  KxSafeSearchBtreeNode* m_ipRoot;
  KxSafeSearchBtreeNode* m_hostnameRoot;
  KxSafeSearchKeyValueList m_keyValueList;
  KxSafeSearchNameMapping m_nameMapping;
} KxSafeSearchData;

void KxSafeSearchInit(KxSafeSearchData* self);
/* Reads section 309, else 281 (101 when neither). Steps loaded before a
 * failure stay in the data. Expects freshly initialised data. */
KX_ERROR_CODE KxSafeSearchLoad(KxSafeSearchData* self, KxDatabaseHandle* handle);
/* Releases everything; Init must precede a new load. */
void KxSafeSearchDestroy(KxSafeSearchData* self);
void KxSafeSearchDestroyTree(KxSafeSearchBtreeNode* root);
void KxSafeSearchDestroyKeyValuePairs(KxSafeSearchData* self);
void KxSafeSearchDestroyNameMappings(KxSafeSearchData* self);

/* 0, 1 (id list allocation) or 5. */
KX_ERROR_CODE KxSafeSearchAddIpAddress(KxSafeSearchData* self, const KxCEIPAddress* ipAddress, uint32_t id);
/* Takes over `hostname` (length + 1 bytes from the memory layer) when it
 * makes a node for it, else frees it. 85 for a length of 0. */
KX_ERROR_CODE KxSafeSearchAddHostname(KxSafeSearchData* self, uint32_t id, char* hostname, uint32_t length);
KX_ERROR_CODE KxSafeSearchAddNode(KxSafeSearchBtreeNode* root, const KxCEIPAddress* ipAddress, uint32_t key,
                                  uint32_t id, char* hostname, uint32_t length);
KxSafeSearchBtreeNode* KxSafeSearchBinaryTreeSearch(KxSafeSearchBtreeNode* root, uint32_t key, const char* hostname,
                                                    const KxCEIPAddress* ipAddress, uint32_t length);

/* 1 with the node's ids written, 0 no match, -1 more ids than `capacity`
 * (nothing written). */
int32_t KxSafeSearchHostnameMatch(const KxSafeSearchData* self, const char* hostname, uint32_t length,
                                  KxSafeSearchId_t* ids, uint32_t capacity, uint32_t* count);
int32_t KxSafeSearchIPaddressMatch(const KxSafeSearchData* self, const KxCEIPAddress* ipAddress,
                                   KxSafeSearchId_t* ids, uint32_t capacity, uint32_t* count);

KX_ERROR_CODE KxDatabaseSafeSearchInternalGetIdCount(const KxSafeSearchData* self, uint32_t* count);
/* 2 (nothing written) when more ids than `capacity`. */
KX_ERROR_CODE KxDatabaseSafeSearchInternalGetIdList(const KxSafeSearchData* self, KxSafeSearchId_t* ids,
                                                    int32_t capacity, int32_t* count);
/* Texts are copied with their terminators: a capacity must exceed the
 * length. 78 for an unknown id, 2 (nothing written) when a buffer is short. */
KX_ERROR_CODE KxSafeSearchInternalGetElement(const KxSafeSearchData* self, KxSafeSearchId_t id, char* key,
                                             int32_t keyCapacity, int32_t* keyLength, char* value,
                                             int32_t valueCapacity, int32_t* valueLength);
KX_ERROR_CODE KxDatabaseSafeSearchInternalGetName(const KxSafeSearchData* self, KxSafeSearchId_t id,
                                                  uint16_t languageId, char* name, int32_t capacity,
                                                  int32_t* nameLength);

/* The load's steps. */
KX_ERROR_CODE KxSafeSearchLoadKeyValuePairs(KxSafeSearchData* self, KxFilePointer* pointer);
KX_ERROR_CODE KxSafeSearchLoadIpV4Mappings(KxSafeSearchData* self, KxFilePointer* pointer);
KX_ERROR_CODE KxSafeSearchLoadHostnameMappings(KxSafeSearchData* self, KxFilePointer* pointer);
KX_ERROR_CODE KxSafeSearchLoadLanguageMappings(KxSafeSearchData* self, KxFilePointer* pointer);
KX_ERROR_CODE KxSafeSearchLoadIpV6Mappings(KxSafeSearchData* self, KxFilePointer* pointer);
/* A compact length and that many bytes; an empty string leaves null. */
KX_ERROR_CODE KxSafeSearchLoadString(KxFilePointer* pointer, char** text, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
