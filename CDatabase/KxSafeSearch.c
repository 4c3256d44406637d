/*
 * Loads the safe-search section of a master database into memory and answers lookups by host name,
 * address, id and language. KxSafeSearchLoad finds the section and runs the step loaders in the
 * order in which the section stores its parts. Host names and addresses each go into a binary tree
 * ordered by hash, where an entry collects the ids it was listed under; pairs and localised names
 * stay in arrays that are scanned from the front. Lookups hash their input as the insertion did
 * and copy results into caller buffers only when they fit. The data must be initialised before
 * loading, and destroyed even after a failed load.
 */
#include "KxSafeSearch.h"

#include <string.h>

#include "KxCEIPAddress.h"
#include "KxDatabaseHeader.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxUtilities.h"

// The parts up to the language names are read alike from both sections; the newer one, 309, ends
// with an extra block of IPv6 mappings.
enum { kSafeSearchSection = 281, kSafeSearchIpv6Section = 309 };

// All zero is the empty state the rest builds on: a null root makes the first add create it, and
// zero counts with null lists give the destroy functions nothing to walk.
void KxSafeSearchInit(KxSafeSearchData* self) {
  if (self == NULL) return;
  memset(self, 0, sizeof *self);
}

// Insertion and lookup must both take the key from here. The hash covers all 16 address bytes for
// either family, so IPv4 and IPv6 entries share the one tree under m_ipRoot.
static uint32_t AddressKey(const KxCEIPAddress* a) { return KxStringHash(a->ipAddress.u6_addr8, 16); }

/* A new node with a one-entry id list; the text is attached by the caller. */
static KX_ERROR_CODE NewNode(KxSafeSearchBtreeNode** out, const KxCEIPAddress* ipAddress, uint32_t key, uint32_t id,
                             char* hostname, uint32_t length) {
  // Zeroed memory leaves the children null, and also whichever of m_ipAddress and m_hostname this
  // kind of node does not use. SameEntry tells the two kinds apart by that.
  KxSafeSearchBtreeNode* node = KxCallocO(1, sizeof *node);
  if (node == NULL) return KX_ERROR_FAILED_ALLOCATION;
  node->m_key = key;
  if (ipAddress != NULL) {
    // The node needs its own copy because the loader passes the address of a loop variable.
    node->m_ipAddress = KxCEIPAddressDuplicate(ipAddress);
    if (node->m_ipAddress == NULL) {
      KxFreeO(node);
      return KX_ERROR_FAILED_ALLOCATION;
    }
  } else {
    node->m_hostname = KxCallocO(1, sizeof(KxSafeSearchBtreeHostName));
    if (node->m_hostname == NULL) {
      KxFreeO(node);
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  node->m_safeSearchIdList = KxMallocO(sizeof(uint32_t));
  // This failure has a code of its own, so the callers, which trace only
  // KX_ERROR_FAILED_ALLOCATION, return it without a trace line.
  if (node->m_safeSearchIdList == NULL) {
    KxFreeO(node->m_ipAddress);
    KxFreeO(node->m_hostname);
    KxFreeO(node);
    return KX_ERROR_NULL_POINTER;
  }
  node->m_safeSearchIdList[0] = id;
  node->m_numberSafeSearchIds = 1;
  // The text is attached only once nothing can fail any more. On an error it still belongs to the
  // caller, which frees it.
  if (node->m_hostname != NULL) {
    node->m_hostname->m_name = hostname;
    node->m_hostname->m_length = length;
  }
  *out = node;
  return KX_ERROR_SUCCESS;
}

// Decides whether a node with the right key really is the wanted entry, since different entries
// may share a hash. A given address settles it alone; the host name counts only without one. Names
// are compared byte for byte, so case matters, and the equal lengths checked first keep memcmp
// inside both texts.
static int SameEntry(const KxSafeSearchBtreeNode* node, const KxCEIPAddress* ipAddress, const char* hostname,
                     uint32_t length) {
  if (ipAddress != NULL) return node->m_ipAddress != NULL && KxCEIPAddressIsEqual(node->m_ipAddress, ipAddress);
  return hostname != NULL && node->m_hostname != NULL && node->m_hostname->m_length == length &&
         memcmp(node->m_hostname->m_name, hostname, length) == 0;
}

// Walks down from a root that must not be null, then either adds the id to the matching node or
// hangs a new node on the first empty link. `hostname` is consumed on every path: kept by a new
// node, freed otherwise. Address callers pass null and 0 for it.
KX_ERROR_CODE KxSafeSearchAddNode(KxSafeSearchBtreeNode* root, const KxCEIPAddress* ipAddress, uint32_t key,
                                  uint32_t id, char* hostname, uint32_t length) {
  KxSafeSearchBtreeNode* node = root;
  for (;;) {
    if (node->m_key == key && SameEntry(node, ipAddress, hostname, length)) {
      // The list grows by one element per call, and ids are not checked for repeats: an entry
      // listed twice under id 7 holds 7 twice.
      uint32_t n = node->m_numberSafeSearchIds;
      uint32_t* list = KxMallocO(((size_t)n + 1) * sizeof(uint32_t));
      // The old list is still in place here, so a failed allocation leaves the node as it was.
      if (list == NULL) {
        KX_TRACE_ERROR("KxSafeSearchAddNode: Memory allocation failed.");
        KxFreeO(hostname);
        return KX_ERROR_FAILED_ALLOCATION;
      }
      memcpy(list, node->m_safeSearchIdList, (size_t)n * sizeof(uint32_t));
      list[n] = id;
      KxFreeO(node->m_safeSearchIdList);
      node->m_safeSearchIdList = list;
      node->m_numberSafeSearchIds = n + 1;
      // The node already holds an equal text, so the new copy is not needed.
      KxFreeO(hostname);
      return KX_ERROR_SUCCESS;
    }
    // Points at the link itself, so that NewNode can store the node straight into the tree. An
    // equal key with a different entry goes right; the search depends on this and the two must be
    // changed together.
    KxSafeSearchBtreeNode** child = key < node->m_key ? &node->m_left : &node->m_right;
    if (*child != NULL) {
      node = *child;
      continue;
    }
    // NewNode writes the link only on success, so after an error the link is still null and the
    // tree intact.
    KX_ERROR_CODE rc = NewNode(child, ipAddress, key, id, hostname, length);
    if (rc == KX_ERROR_FAILED_ALLOCATION) KX_TRACE_ERROR("KxSafeSearchAddNode: Memory allocation failed.");
    if (rc != 0) KxFreeO(hostname);
    return rc;
  }
}

// Adds one address for one id. The first address becomes the root, later ones go through
// KxSafeSearchAddNode. The address is copied and stays with the caller.
KX_ERROR_CODE KxSafeSearchAddIpAddress(KxSafeSearchData* self, const KxCEIPAddress* ipAddress, uint32_t id) {
  uint32_t key = AddressKey(ipAddress);
  if (self->m_ipRoot != NULL) return KxSafeSearchAddNode(self->m_ipRoot, ipAddress, key, id, NULL, 0);
  KX_ERROR_CODE rc = NewNode(&self->m_ipRoot, ipAddress, key, id, NULL, 0);
  if (rc == KX_ERROR_FAILED_ALLOCATION) KX_TRACE_ERROR("KxSafeSearchAddIpAddress: Memory allocation failed.");
  return rc;
}

KX_ERROR_CODE KxSafeSearchAddHostname(KxSafeSearchData* self, uint32_t id, char* hostname, uint32_t length) {
  // An empty name in the section arrives here as null with length 0, because
  // KxSafeSearchLoadString allocates nothing for it. The error returned then ends the load.
  if (length == 0 || hostname == NULL) {
    KX_TRACE_ERROR("KxSafeSearchAddHostname: hostname length is zero");
    KxFreeO(hostname);
    return KX_ERROR_INVALID_PARAMETER;
  }
  // The hash covers exactly `length` bytes, without the terminator, as in
  // KxSafeSearchHostnameMatch. Any difference between the two would make stored names unfindable.
  uint32_t key = KxStringHash(hostname, length);
  if (self->m_hostnameRoot != NULL)
    return KxSafeSearchAddNode(self->m_hostnameRoot, NULL, key, id, hostname, length);
  KX_ERROR_CODE rc = NewNode(&self->m_hostnameRoot, NULL, key, id, hostname, length);
  if (rc == KX_ERROR_FAILED_ALLOCATION) KX_TRACE_ERROR("KxSafeSearchAddHostname : Memory allocation failed.");
  if (rc != 0) KxFreeO(hostname);
  return rc;
}

// Follows the path the insertion took. An equal key is no proof of a match: if two names share key
// 5, the later one lies in the right subtree of the first, so a mismatch on an equal key continues
// to the right instead of ending. Pass either a host name with its length or an address, as
// SameEntry expects.
KxSafeSearchBtreeNode* KxSafeSearchBinaryTreeSearch(KxSafeSearchBtreeNode* root, uint32_t key, const char* hostname,
                                                    const KxCEIPAddress* ipAddress, uint32_t length) {
  KxSafeSearchBtreeNode* node = root;
  while (node != NULL) {
    if (node->m_key > key) {
      node = node->m_left;
    } else if (node->m_key < key || !SameEntry(node, ipAddress, hostname, length)) {
      node = node->m_right;
    } else {
      return node;
    }
  }
  return NULL;
}

/* Writes a found node's ids when they fit. */
static int32_t CopyIds(const KxSafeSearchBtreeNode* node, KxSafeSearchId_t* ids, uint32_t capacity, uint32_t* count,
                       const char* who) {
  if (node == NULL) return 0;
  // Checked before the first write, so a caller gets either all ids or none. The matchers have
  // already set the count to 0, and it stays 0 here and when there is no match.
  if (node->m_numberSafeSearchIds > capacity) {
    KX_TRACE_ERROR("%s: Not enough space to return SS Ids, max=%d, found %d", who, (int)capacity,
                   (int)node->m_numberSafeSearchIds);
    return -1;
  }
  for (uint32_t i = 0; i < node->m_numberSafeSearchIds; ++i) ids[i] = (KxSafeSearchId_t)node->m_safeSearchIdList[i];
  *count = node->m_numberSafeSearchIds;
  return 1;
}

// The name need not be terminated, since hash and comparison use only `length` bytes. It must
// equal a stored name exactly; there is no matching of parent domains or prefixes.
int32_t KxSafeSearchHostnameMatch(const KxSafeSearchData* self, const char* hostname, uint32_t length,
                                  KxSafeSearchId_t* ids, uint32_t capacity, uint32_t* count) {
  *count = 0;
  if (hostname == NULL || length == 0) return 0;
  return CopyIds(KxSafeSearchBinaryTreeSearch(self->m_hostnameRoot, KxStringHash(hostname, length), hostname, NULL,
                                              length),
                 ids, capacity, count, "KxSafeSearchHostnameMatch");
}

// Looks up addresses of both families; the family need not be given, as the key is built from the
// full address.
int32_t KxSafeSearchIPaddressMatch(const KxSafeSearchData* self, const KxCEIPAddress* ipAddress,
                                   KxSafeSearchId_t* ids, uint32_t capacity, uint32_t* count) {
  *count = 0;
  if (ipAddress == NULL) return 0;
  return CopyIds(KxSafeSearchBinaryTreeSearch(self->m_ipRoot, AddressKey(ipAddress), NULL, ipAddress, 0), ids,
                 capacity, count, "KxSafeSearchIPaddressMatch");
}

void KxSafeSearchDestroyTree(KxSafeSearchBtreeNode* root) {
  // Right subtrees in a loop: an unbalanced tree can be deep.
  while (root != NULL) {
    if (root->m_hostname != NULL) {
      KxFreeO(root->m_hostname->m_name);
      KxFreeO(root->m_hostname);
    }
    KxFreeO(root->m_ipAddress);
    KxFreeO(root->m_safeSearchIdList);
    // Only left children recurse, so the stack depth follows the number of left turns on a path. A
    // long chain to the right, such as a run of equal keys, costs only loop rounds.
    KxSafeSearchDestroyTree(root->m_left);
    // Must be read before the node is freed.
    KxSafeSearchBtreeNode* right = root->m_right;
    KxFreeO(root);
    root = right;
  }
}

// Also serves as cleanup for a load that stopped midway: the entries were zeroed when allocated,
// so those not reached hold null texts. The list is empty again afterwards.
void KxSafeSearchDestroyKeyValuePairs(KxSafeSearchData* self) {
  KxSafeSearchKeyValueList* list = &self->m_keyValueList;
  if (list->m_keys != NULL) {
    for (int32_t i = 0; i < list->numberOfKeys; ++i) {
      KxFreeO(list->m_keys[i].m_key);
      KxFreeO(list->m_keys[i].m_value);
    }
    KxFreeO(list->m_keys);
  }
  list->m_keys = NULL;
  list->numberOfKeys = 0;
}

void KxSafeSearchDestroyNameMappings(KxSafeSearchData* self) {
  KxSafeSearchNameMapping* mapping = &self->m_nameMapping;
  if (mapping->m_list != NULL) {
    for (uint32_t i = 0; i < mapping->m_numberOfIds; ++i) {
      KxSafeSearchLanguageNameList* names = mapping->m_list[i].m_list;
      // A load that failed before reaching this entry left its list null while m_numberOfIds
      // already counted it.
      if (names == NULL) continue;
      if (names->m_names != NULL) {
        for (uint32_t n = 0; n < names->m_numberOfNames; ++n) KxFreeO(names->m_names[n].m_name);
        KxFreeO(names->m_names);
      }
      KxFreeO(names);
    }
    KxFreeO(mapping->m_list);
  }
  mapping->m_list = NULL;
  mapping->m_numberOfIds = 0;
}

// The two lists reset themselves, but the roots keep their old values after the trees are freed.
// That is why Init has to come before any further use, including a second Destroy.
void KxSafeSearchDestroy(KxSafeSearchData* self) {
  if (self == NULL) return;
  KxSafeSearchDestroyTree(self->m_ipRoot);
  KxSafeSearchDestroyTree(self->m_hostnameRoot);
  KxSafeSearchDestroyKeyValuePairs(self);
  KxSafeSearchDestroyNameMappings(self);
}

// Counts key/value pairs, not distinct ids: pairs for 7, 9 and 7 give 3. The result is the
// capacity KxDatabaseSafeSearchInternalGetIdList needs.
KX_ERROR_CODE KxDatabaseSafeSearchInternalGetIdCount(const KxSafeSearchData* self, uint32_t* count) {
  *count = (uint32_t)self->m_keyValueList.numberOfKeys;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxDatabaseSafeSearchInternalGetIdList(const KxSafeSearchData* self, KxSafeSearchId_t* ids,
                                                    int32_t capacity, int32_t* count) {
  const KxSafeSearchKeyValueList* list = &self->m_keyValueList;
  // On this path neither `ids` nor `count` is touched. An exact fit passes: 3 keys need a capacity
  // of 3.
  if (list->numberOfKeys > capacity) {
    KxTraceDebug("KxDatabaseSafeSearchInternalGetIdList: Not enough space. maxSafeSearchIds = %d.", capacity);
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  for (int32_t i = 0; i < list->numberOfKeys; ++i) ids[i] = (KxSafeSearchId_t)list->m_keys[i].m_safeSearchId;
  *count = list->numberOfKeys;
  return KX_ERROR_SUCCESS;
}

/* Copies a possibly empty text with its terminator. */
static void CopyText(char* out, const char* text, int32_t length) {
  // An empty text is stored as null, which memcpy must not be given even for 0 bytes.
  if (length > 0) memcpy(out, text, (size_t)length);
  out[length] = '\0';
}

// Returns key and value of the first pair with this id; later pairs with the same id are not
// reachable through here, even when the first does not fit.
KX_ERROR_CODE KxSafeSearchInternalGetElement(const KxSafeSearchData* self, KxSafeSearchId_t id, char* key,
                                             int32_t keyCapacity, int32_t* keyLength, char* value,
                                             int32_t valueCapacity, int32_t* valueLength) {
  const KxSafeSearchKeyValueList* list = &self->m_keyValueList;
  for (int32_t i = 0; i < list->numberOfKeys; ++i) {
    const KxSafeSearchKeyValueContainer* pair = &list->m_keys[i];
    if (pair->m_safeSearchId != id) continue;
    // An equal length is already too long because of the terminator: "safe" has 4 bytes and needs
    // a capacity of 5. Both buffers are checked before either is written, so a failure leaves both
    // unchanged.
    if (pair->m_keyLen >= keyCapacity || pair->m_valueLength >= valueCapacity) {
      KxTraceDebug("KxSafeSearchInternalGetElement: Not enough space. maxKeyBytes = %d, maxValueBytes = %d.",
                   keyCapacity, valueCapacity);
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    CopyText(key, pair->m_key, pair->m_keyLen);
    CopyText(value, pair->m_value, pair->m_valueLength);
    *keyLength = pair->m_keyLen;
    *valueLength = pair->m_valueLength;
    return KX_ERROR_SUCCESS;
  }
  KxTraceDebug("KxSafeSearchInternalGetElement: Safe search id %d not found.", id);
  return KX_ERROR_ITEM_NOT_FOUND;
}

// Finds the name of an id in one language. An id may occur in several mappings, so the scan goes
// on to the next one when a mapping lacks the language; the first hit in load order wins.
KX_ERROR_CODE KxDatabaseSafeSearchInternalGetName(const KxSafeSearchData* self, KxSafeSearchId_t id,
                                                  uint16_t languageId, char* name, int32_t capacity,
                                                  int32_t* nameLength) {
  const KxSafeSearchNameMapping* mapping = &self->m_nameMapping;
  for (uint32_t i = 0; i < mapping->m_numberOfIds; ++i) {
    const KxSafeSearchIdToNameList* entry = &mapping->m_list[i];
    // The list can be null after a load that failed partway, as the count covers all entries from
    // the start.
    if (entry->m_id != id || entry->m_list == NULL) continue;
    for (uint32_t n = 0; n < entry->m_list->m_numberOfNames; ++n) {
      const KxSafeSearchLanguageName* found = &entry->m_list->m_names[n];
      if (found->m_languageId != languageId) continue;
      if (found->m_length >= capacity) {
        KxTraceDebug("KxDatabaseSafeSearchInternalGetName: Not enough space. maxNameBytes = %d.", capacity);
        return KX_ERROR_NOT_ENOUGH_SPACE;
      }
      CopyText(name, found->m_name, found->m_length);
      *nameLength = found->m_length;
      return KX_ERROR_SUCCESS;
    }
  }
  return KX_ERROR_ITEM_NOT_FOUND;
}

/* A compact count that the bytes left can hold at `minimum` bytes each. */
static int ReadCount(KxFilePointer* pointer, uint32_t minimum, uint32_t* count) {
  // Bounds a count before anything is allocated or looped over for it. The product is taken in 64
  // bits: a count of 0x7FFFFFFF at 6 bytes each would wrap around in 32 bits and could pass the
  // test.
  return KxFilePointerReadExtValue(pointer, count) == 0 &&
         (uint64_t)*count * minimum <= KxFilePointerBytesLeft(pointer);
}

// Returns from the function that uses it, so whatever that function holds must be freed first.
// Both arguments must be string literals, because they are joined at compile time; functions with
// a run-time name trace by hand.
#define READ_FAILED(who, item)                        \
  do {                                                \
    KX_TRACE_ERROR(who ": Failed to read " item "."); \
    return KX_ERROR_DB_POINTER_READ;                  \
  } while (0)

// Both results are cleared first, so after any error the caller has null and 0 and nothing to
// free. On success the caller owns the text.
KX_ERROR_CODE KxSafeSearchLoadString(KxFilePointer* pointer, char** text, uint32_t* length) {
  *text = NULL;
  *length = 0;
  uint32_t n = 0;
  // Each character takes one byte, so the length itself must fit in the bytes left.
  if (!ReadCount(pointer, 1, &n)) READ_FAILED("KxSafeSearchLoadString", "string length");
  if (n == 0) return KX_ERROR_SUCCESS;
  // The extra zeroed byte is the terminator; the loop below fills only the first n.
  char* buffer = KxCallocO((size_t)n + 1, 1);
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxSafeSearchLoadString: Memory allocation failed.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (KxFilePointerReadUChar(pointer, (uint8_t*)&buffer[i]) != 0) {
      KxFreeO(buffer);
      READ_FAILED("KxSafeSearchLoadString", "character");
    }
  *text = buffer;
  *length = n;
  return KX_ERROR_SUCCESS;
}

/* Strings of a key/value pair: their lengths are 16-bit fields. */
static KX_ERROR_CODE LoadShortString(KxFilePointer* pointer, char** text, uint16_t* length) {
  uint32_t n = 0;
  KX_ERROR_CODE rc = KxSafeSearchLoadString(pointer, text, &n);
  // 65535 is the longest length that fits the field; 65536 would be stored as 0. The text is freed
  // and nulled so that the later cleanup does not free it again.
  if (rc == 0 && n > 0xFFFF) {
    KxFreeO(*text);
    *text = NULL;
    KX_TRACE_ERROR("KxSafeSearchLoadString: Failed to read string length.");
    return KX_ERROR_DB_POINTER_READ;
  }
  *length = (uint16_t)n;
  return rc;
}

// Unlike the other steps, this one removes its own partial result when a pair cannot be read.
KX_ERROR_CODE KxSafeSearchLoadKeyValuePairs(KxSafeSearchData* self, KxFilePointer* pointer) {
  uint32_t count = 0;
  // A pair takes at least 6 bytes: 4 for the id and one for each of two empty strings. The second
  // limit is there because numberOfKeys is signed.
  if (!ReadCount(pointer, 6, &count) || count > INT32_MAX)
    READ_FAILED("KxSafeSearchLoadKeyValuePairs", "number of entries");
  KxSafeSearchKeyValueList* list = &self->m_keyValueList;
  if (count > 0) {
    list->m_keys = KxCallocO(count, sizeof(KxSafeSearchKeyValueContainer));
    if (list->m_keys == NULL) {
      KX_TRACE_ERROR("KxSafeSearchLoadKeyValuePairs: Memory allocation failed.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  // Set before the pairs are read, so that the cleanup below reaches every pair that already holds
  // texts.
  list->numberOfKeys = (int32_t)count;
  for (uint32_t i = 0; i < count; ++i) {
    KxSafeSearchKeyValueContainer* pair = &list->m_keys[i];
    KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
    if (KxFilePointerReadULong(pointer, &pair->m_safeSearchId) != 0) {
      KX_TRACE_ERROR("KxSafeSearchLoadKeyValuePairs: Failed to read safe search id.");
      rc = KX_ERROR_DB_POINTER_READ;
    }
    if (rc == 0) rc = LoadShortString(pointer, &pair->m_key, &pair->m_keyLen);
    if (rc == 0) rc = LoadShortString(pointer, &pair->m_value, &pair->m_valueLength);
    if (rc != 0) {
      KxSafeSearchDestroyKeyValuePairs(self);
      return rc;
    }
  }
  KxTraceDebug("KxSafeSearchLoadKeyValuePairs: Loaded %u key/value pairs.", count);
  return KX_ERROR_SUCCESS;
}

/* The address mappings of either family: `width` bytes per address. */
static KX_ERROR_CODE LoadAddressMappings(KxSafeSearchData* self, KxFilePointer* pointer, int v6,
                                         uint32_t* loaded) {
  const char* who = v6 ? "KxSafeSearchLoadIpV6Mappings" : "KxSafeSearchLoadIpV4Mappings";
  const uint32_t width = v6 ? 16 : 4;
  uint32_t mappings = 0;
  // The smallest mapping takes 5 bytes: a 4-byte id and a one-byte count of 0 addresses.
  if (!ReadCount(pointer, 5, &mappings)) {
    KX_TRACE_ERROR("%s: Failed to read ip mapping count.", who);
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t m = 0; m < mappings; ++m) {
    uint32_t id = 0, addresses = 0;
    if (KxFilePointerReadULong(pointer, &id) != 0) {
      KX_TRACE_ERROR("%s: Failed to read safe search id.", who);
      return KX_ERROR_DB_POINTER_READ;
    }
    if (!ReadCount(pointer, width, &addresses)) {
      KX_TRACE_ERROR("%s: Failed to read safe search ip count.", who);
      return KX_ERROR_DB_POINTER_READ;
    }
    for (uint32_t a = 0; a < addresses; ++a) {
      uint32_t words[4] = {0, 0, 0, 0};
      int failed = 0;
      // One 32-bit word for IPv4, four for IPv6; the first failed read ends the loop.
      for (uint32_t w = 0; w < width / 4 && !failed; ++w) failed = KxFilePointerReadULong(pointer, &words[w]) != 0;
      if (failed) {
        KX_TRACE_ERROR(v6 ? "%s: Failed to read IPv6 address." : "%s: Failed to read safe search ip address.", who);
        return KX_ERROR_DB_POINTER_READ;
      }
      KxCEIPAddress address;
      if (v6) {
        // The four words are passed on as read; only the IPv4 form needs its bytes reversed.
        KxCEIPAddressInit(&address, 4, words, KX_HOST_BYTE_ORDER);
      } else {
        // Stored least significant byte first.
        uint32_t w = words[0];
        words[0] = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
        KxCEIPAddressInit(&address, 1, words, KX_HOST_BYTE_ORDER);
      }
      // The same address under several ids lands in one node, and the ids keep the order of the
      // section. `loaded` still counts each occurrence.
      KX_ERROR_CODE rc = KxSafeSearchAddIpAddress(self, &address, id);
      if (rc != 0) return rc;
      ++*loaded;
    }
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxSafeSearchLoadIpV4Mappings(KxSafeSearchData* self, KxFilePointer* pointer) {
  uint32_t loaded = 0;
  KX_ERROR_CODE rc = LoadAddressMappings(self, pointer, 0, &loaded);
  if (rc == 0) KxTraceDebug("KxSafeSearchLoadIpV4Mappings: Loaded %u ip-addresses.", loaded);
  return rc;
}

KX_ERROR_CODE KxSafeSearchLoadIpV6Mappings(KxSafeSearchData* self, KxFilePointer* pointer) {
  uint32_t loaded = 0;
  KX_ERROR_CODE rc = LoadAddressMappings(self, pointer, 1, &loaded);
  if (rc == 0) KxTraceDebug("KxSafeSearchLoadIpV6Mappings: Loaded %u ipv6-addresses.", loaded);
  return rc;
}

KX_ERROR_CODE KxSafeSearchLoadHostnameMappings(KxSafeSearchData* self, KxFilePointer* pointer) {
  uint32_t mappings = 0, loaded = 0;
  // As with addresses, 5 bytes are the least a mapping takes: the id and an empty count.
  if (!ReadCount(pointer, 5, &mappings)) READ_FAILED("KxSafeSearchLoadHostnameMappings", "hostname mapping count");
  for (uint32_t m = 0; m < mappings; ++m) {
    uint32_t id = 0, names = 0;
    if (KxFilePointerReadULong(pointer, &id) != 0) READ_FAILED("KxSafeSearchLoadHostnameMappings", "safe search id");
    if (!ReadCount(pointer, 1, &names))
      READ_FAILED("KxSafeSearchLoadHostnameMappings", "safe search hostname count");
    for (uint32_t n = 0; n < names; ++n) {
      char* name = NULL;
      uint32_t length = 0;
      KX_ERROR_CODE rc = KxSafeSearchLoadString(pointer, &name, &length);
      // KxSafeSearchAddHostname takes the text over whatever it returns, so there is nothing to
      // free here. Names added before a failure stay in the tree.
      if (rc == 0) rc = KxSafeSearchAddHostname(self, id, name, length);
      if (rc != 0) return rc;
      ++loaded;
    }
  }
  KxTraceDebug("KxSafeSearchLoadHostnameMappings: Loaded %u hostnames.", loaded);
  return KX_ERROR_SUCCESS;
}

// Builds one entry per mapping without merging repeated ids; KxDatabaseSafeSearchInternalGetName
// copes with repeats. On failure the partial entries are left for KxSafeSearchDestroy.
KX_ERROR_CODE KxSafeSearchLoadLanguageMappings(KxSafeSearchData* self, KxFilePointer* pointer) {
  const char* who = "KxSafeSearchLoadLanguageMappings";
  uint32_t mappings = 0, loaded = 0;
  if (!ReadCount(pointer, 5, &mappings)) READ_FAILED("KxSafeSearchLoadLanguageMappings", "name mapping count");
  KxSafeSearchNameMapping* mapping = &self->m_nameMapping;
  if (mappings > 0) {
    mapping->m_list = KxCallocO(mappings, sizeof(KxSafeSearchIdToNameList));
    if (mapping->m_list == NULL) {
      KX_TRACE_ERROR("%s: Memory allocation failed.", who);
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  // Counts all entries at once, which works because the zeroed ones are skipped by their null
  // list.
  mapping->m_numberOfIds = mappings;
  for (uint32_t m = 0; m < mappings; ++m) {
    KxSafeSearchIdToNameList* entry = &mapping->m_list[m];
    uint32_t names = 0;
    if (KxFilePointerReadULong(pointer, &entry->m_id) != 0)
      READ_FAILED("KxSafeSearchLoadLanguageMappings", "safe search id");
    // A name takes at least 3 bytes: 2 for the language id and 1 for an empty length.
    if (!ReadCount(pointer, 3, &names)) READ_FAILED("KxSafeSearchLoadLanguageMappings", "safe search name count");
    // A mapping with 0 names still gets a list, with m_names left null. If only the second
    // allocation fails, the list is already attached to the entry and is freed with it.
    entry->m_list = KxCallocO(1, sizeof(KxSafeSearchLanguageNameList));
    if (entry->m_list == NULL || (names > 0 && (entry->m_list->m_names =
                                                    KxCallocO(names, sizeof(KxSafeSearchLanguageName))) == NULL)) {
      KX_TRACE_ERROR("%s: Memory allocation failed.", who);
      return KX_ERROR_FAILED_ALLOCATION;
    }
    for (uint32_t n = 0; n < names; ++n) {
      KxSafeSearchLanguageName* name = &entry->m_list->m_names[n];
      if (KxFilePointerReadUShort(pointer, &name->m_languageId) != 0)
        READ_FAILED("KxSafeSearchLoadLanguageMappings", "safe search language id");
      // Counted before its text is read, so that destroy frees what was read.
      entry->m_list->m_numberOfNames = n + 1;
      uint32_t length = 0;
      // Any failure of the string loader is reported as a read error here. The length limit
      // matches the signed m_length.
      if (KxSafeSearchLoadString(pointer, &name->m_name, &length) != 0 || length > INT32_MAX)
        return KX_ERROR_DB_POINTER_READ;
      name->m_length = (int32_t)length;
      ++loaded;
    }
  }
  KxTraceDebug("KxSafeSearchLoadLanguageMappings: Loaded %u name mappings.", loaded);
  return KX_ERROR_SUCCESS;
}

// Prefers section 309 and falls back to 281. From then on `rc` guards each step, so the first
// failure skips the rest but still reaches the release of the file pointer.
KX_ERROR_CODE KxSafeSearchLoad(KxSafeSearchData* self, KxDatabaseHandle* handle) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KxFilePointer* p = NULL;
  KX_ERROR_CODE rc =
      KxSectionPointerOpen(handle, "KxSafeSearchLoad", "pointer initialization failed.", &data, &file, &p);
  if (rc != 0) return rc;
  uint32_t offset = 0, length = 0;
  int v6 = 1;
  // The lookup gives 0 for found and 1 for not present; any other value is an error. Only 1 leads
  // to the older section, so a failed read of the header does not pass for a missing section.
  int found = KxDatabaseGetHeaderEntry(data, file, kSafeSearchIpv6Section, &offset, &length);
  if (found == 1) {
    KxTraceDebug(
        "KxSafeSearchLoad: SAFE_SEARCH_IPV6 Header not present in the database. Trying SAFE_SEARCH header");
    v6 = 0;
    found = KxDatabaseGetHeaderEntry(data, file, kSafeSearchSection, &offset, &length);
    if (found == 1) {
      KxTraceDebug("KxSafeSearchLoad: SAFE_SEARCH header not found in database");
      rc = KX_ERROR_SAFE_SEARCH_HEADER_NOT_FOUND;
    } else if (found != 0) {
      KX_TRACE_ERROR("KxSafeSearchLoad: Failed to get SAFE_SEARCH database header.");
      rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
    }
  } else if (found != 0) {
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to get SAFE_SEARCH_IPV6 database header.");
    rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
  }
  if (rc == 0 && KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxSafeSearchLoad: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  }
  // The order of the steps is the layout of the section. Each one starts where the previous one
  // stopped reading, so they cannot be swapped or left out.
  if (rc == 0 && (rc = KxSafeSearchLoadKeyValuePairs(self, p)) != 0)
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to load safe search key/value data.");
  if (rc == 0 && (rc = KxSafeSearchLoadIpV4Mappings(self, p)) != 0)
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to load safe search ip mappings.");
  if (rc == 0 && (rc = KxSafeSearchLoadHostnameMappings(self, p)) != 0)
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to load safe search hostname mappings.");
  if (rc == 0 && (rc = KxSafeSearchLoadLanguageMappings(self, p)) != 0)
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to load safe search language mappings.");
  // Only section 309 goes on after the language names; in the older form the bytes behind them are
  // not part of this data.
  if (rc == 0 && v6 && (rc = KxSafeSearchLoadIpV6Mappings(self, p)) != 0)
    KX_TRACE_ERROR("KxSafeSearchLoad: Failed to load safe search ip mappings.");
  KxFilePointerDestroy(p);
  return rc;
}
