/*
 * Reads lists of addresses and hostnames from database sections and answers whether a given
 * address or hostname is among them. Entries live in two unbalanced binary search trees, one for
 * addresses and one for hostnames, ordered by a 32-bit hash. Different entries with the same hash
 * hang in a chain from the tree node, so a lookup descends by hash and then compares the full
 * entry. Nodes own copies of their data. The struct must be initialised before the first load or
 * add, because a null root is what marks an empty tree.
 */
#include "KxPermittedSites.h"

#include <string.h>

#include "KxCEIPAddress.h"
#include "KxDatabaseHeader.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxUtilities.h"

enum { kIpv4Section = 274, kIpv6Section = 310, kHostnameSection = 279 };

// Frees nothing, so it is meant for a fresh struct; one that holds trees goes through
// KxPermittedSitesDestroy.
void KxPermittedSitesInit(KxPermittedSites* self) {
  if (self != NULL) self->m_ipRoot = self->m_hostnameRoot = NULL;
}

// Hashes all 16 bytes for IPv4 and IPv6 alike, so both kinds share one tree. The bytes an IPv4
// address does not use must therefore be the same when it is stored and when it is looked up.
static uint32_t AddressKey(const KxCEIPAddress* a) { return KxStringHash(a->ipAddress.u6_addr8, 16); }

/* A node holding a copy of the entry; null when memory runs out. */
static KxBtreeNode* NewNode(uint32_t key, const KxCEIPAddress* ipAddress, const char* hostname, uint32_t length) {
  KxBtreeNode* node = KxCallocO(1, sizeof *node);
  if (node == NULL) return NULL;
  node->m_key = key;
  // An address takes precedence: such a node has no hostname, and the search relies on a node
  // carrying just one of the two.
  if (ipAddress != NULL) {
    node->m_ipAddress = KxCEIPAddressDuplicate(ipAddress);
    if (node->m_ipAddress == NULL) {
      KxFreeO(node);
      return NULL;
    }
    return node;
  }
  node->m_hostname = KxCallocO(1, sizeof(KxBtreeHostName));
  // Exactly length bytes with no terminator, so the name must be used together with m_length.
  if (node->m_hostname != NULL) node->m_hostname->m_name = KxCallocO(length, 1);
  // In both cases there is no name to free, which leaves the hostname struct, if it was made, and
  // the node.
  if (node->m_hostname == NULL || node->m_hostname->m_name == NULL) {
    if (node->m_hostname != NULL) KxFreeO(node->m_hostname);
    KxFreeO(node);
    return NULL;
  }
  memcpy(node->m_hostname->m_name, hostname, length);
  node->m_hostname->m_length = length;
  return node;
}

// Needs a non-null root. With a root of key 50, key 30 goes to its left, 70 to its right, and a
// second 50 into the root's chain. Equal entries are not filtered out: adding one twice stores it
// twice, and a lookup returns the first.
KX_ERROR_CODE KxPermittedSitesAddNode(KxBtreeNode* root, uint32_t key, const KxCEIPAddress* ipAddress,
                                      const char* hostname, uint32_t length) {
  KxBtreeNode* node = root;
  for (;;) {
    KxBtreeNode** child;
    if (node->m_key == key) {
      // The precision bounds the output, because a hostname is passed with its length and needs no
      // terminator.
      KxTraceDebug("KxPermittedSitesAddNode: Detected collision when adding a node. hosthame = %.*s",
                   hostname != NULL ? (int)length : 0, hostname != NULL ? hostname : "");
      while (node->m_nextInBucket != NULL) node = node->m_nextInBucket;
      // Appended at the end of the chain. Descent never passes through chain nodes, so their left
      // and right pointers stay null.
      child = &node->m_nextInBucket;
    } else {
      child = node->m_key > key ? &node->m_left : &node->m_right;
      if (*child != NULL) {
        node = *child;
        continue;
      }
    }
    *child = NewNode(key, ipAddress, hostname, length);
    // The slot was null before the attempt and is null again, so a failed add leaves the tree as
    // it was.
    if (*child == NULL) {
      KX_TRACE_ERROR("KxPermittedSitesAddNode: Memory allocation failed.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    return KX_ERROR_SUCCESS;
  }
}

KX_ERROR_CODE KxPermittedSitesAddIpAddress(KxPermittedSites* self, const KxCEIPAddress* ipAddress) {
  uint32_t key = AddressKey(ipAddress);
  // The insertion walk has to start from an existing node, so the first address becomes the root
  // instead.
  if (self->m_ipRoot != NULL) return KxPermittedSitesAddNode(self->m_ipRoot, key, ipAddress, NULL, 0);
  self->m_ipRoot = NewNode(key, ipAddress, NULL, 0);
  if (self->m_ipRoot == NULL) {
    KX_TRACE_ERROR("KxPermittedSitesAddIpAddress: Memory allocation failed.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

// Hashes the bytes exactly as given and copies them, so the caller keeps its buffer.
KX_ERROR_CODE KxPermittedSitesAddHostname(KxPermittedSites* self, const char* hostname, uint32_t length) {
  if (length == 0) {
    KX_TRACE_ERROR("KxPermittedSitesAddHostname: hostname length is zero");
    return KX_ERROR_INVALID_PARAMETER;
  }
  uint32_t key = KxStringHash(hostname, length);
  if (self->m_hostnameRoot != NULL) return KxPermittedSitesAddNode(self->m_hostnameRoot, key, NULL, hostname, length);
  self->m_hostnameRoot = NewNode(key, NULL, hostname, length);
  if (self->m_hostnameRoot == NULL) {
    KX_TRACE_ERROR("KxPermittedSitesAddHostname: Memory allocation failed.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

// The descent must mirror the insertion order, smaller keys to the left. Reaching the key is not
// yet a match, since different entries can share a hash.
KxBtreeNode* KxPermittedSitesBinaryTreeSearch(KxBtreeNode* root, const KxCEIPAddress* ipAddress, uint32_t key,
                                              const char* hostname, uint32_t length) {
  KxBtreeNode* node = root;
  while (node != NULL && node->m_key != key) node = key < node->m_key ? node->m_left : node->m_right;
  if (node == NULL) return NULL;
  // Each tree holds one kind of entry, so the first node of the chain decides how the whole chain
  // is compared.
  if (node->m_ipAddress != NULL) {
    for (; node != NULL; node = node->m_nextInBucket)
      if (ipAddress != NULL && KxCEIPAddressIsEqual(node->m_ipAddress, ipAddress)) return node;
    return NULL;
  }
  // Lengths are compared first, which keeps strncmp inside the unterminated stored name and rules
  // out partial matches: a stored example.com (11 characters) does not match shop.example.com
  // (16). Case counts too, so the caller must supply the name in its stored case.
  for (; node != NULL && node->m_hostname != NULL; node = node->m_nextInBucket)
    if (hostname != NULL && node->m_hostname->m_length == length &&
        strncmp(node->m_hostname->m_name, hostname, length) == 0)
      return node;
  return NULL;
}

// Returns 1 for a listed name and 0 otherwise; a null argument or a zero length counts as not
// listed.
int32_t KxPermittedSitesHostnameMatch(const KxPermittedSites* self, const char* hostname, uint32_t length) {
  if (self == NULL || hostname == NULL || length == 0) return 0;
  return KxPermittedSitesBinaryTreeSearch(self->m_hostnameRoot, NULL, KxStringHash(hostname, length), hostname,
                                          length) != NULL;
}

int32_t KxPermittedSitesIPaddressMatch(const KxPermittedSites* self, const KxCEIPAddress* ipAddress) {
  if (self == NULL || ipAddress == NULL) return 0;
  return KxPermittedSitesBinaryTreeSearch(self->m_ipRoot, ipAddress, AddressKey(ipAddress), NULL, 0) != NULL;
}

void KxPermittedSitesDestroyTree(KxBtreeNode* root) {
  // Chains and left subtrees go on an explicit walk: a skewed tree is deep.
  while (root != NULL) {
    if (root->m_ipAddress != NULL) KxFreeO(root->m_ipAddress);
    if (root->m_hostname != NULL) {
      // The name goes first, as its pointer is stored in the struct freed next.
      KxFreeO(root->m_hostname->m_name);
      KxFreeO(root->m_hostname);
    }
    KxPermittedSitesDestroyTree(root->m_nextInBucket);
    KxPermittedSitesDestroyTree(root->m_left);
    // Saved before the node is freed, because the loop continues from it.
    KxBtreeNode* right = root->m_right;
    KxFreeO(root);
    root = right;
  }
}

// Both roots end up null, so the struct is empty and can be filled again; the struct itself is not
// freed.
void KxPermittedSitesDestroy(KxPermittedSites* self) {
  if (self == NULL) return;
  KxPermittedSitesDestroyTree(self->m_ipRoot);
  KxPermittedSitesDestroyTree(self->m_hostnameRoot);
  self->m_ipRoot = self->m_hostnameRoot = NULL;
}

KX_ERROR_CODE KxPermittedSitesLoadIPv4Addresses(KxPermittedSites* self, KxFilePointer* pointer) {
  uint32_t count = 0;
  // The product is taken in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
  // pass the test. An impossible count is thus refused before a node is made.
  if (KxFilePointerReadExtValue(pointer, &count) != 0 || (uint64_t)count * 4 > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxPermittedSitesLoadIPv4Addresses: Failed to read number of entries.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxCEIPAddress address;
  uint32_t word = 0;
  // One address serves all entries. The loop replaces its first word and leaves the rest as
  // initialised, so the hash covers the same remaining bytes each time. Reuse works because each
  // node holds a duplicate.
  KxCEIPAddressInit(&address, 1, &word, KX_HOST_BYTE_ORDER);
  for (uint32_t i = 0; i < count; ++i) {
    if (KxFilePointerReadULong(pointer, &address.ipAddress.u6_addr32[0]) != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoadIPv4Addresses: Failed to read ip address.");
      return KX_ERROR_DB_POINTER_READ;
    }
    KX_ERROR_CODE rc = KxPermittedSitesAddIpAddress(self, &address);
    // Entries added before a failure stay in the tree and are released by KxPermittedSitesDestroy.
    if (rc != 0) return rc;
  }
  KxTraceDebug("KxPermittedSitesLoadIPv4Addresses: Loaded %u ip-addresses", count);
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxPermittedSitesLoadIPv6Addresses(KxPermittedSites* self, KxFilePointer* pointer) {
  uint32_t count = 0;
  if (KxFilePointerReadExtValue(pointer, &count) != 0 || (uint64_t)count * 16 > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxPermittedSitesLoadIPv6Addresses: Failed to read number of entries.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t words[4];
    // Filling the words through a byte view keeps the 16 bytes in file order, which is why they
    // are then declared as network byte order.
    uint8_t* bytes = (uint8_t*)words;
    for (int b = 0; b < 16; ++b)
      if (KxFilePointerReadUChar(pointer, &bytes[b]) != 0) {
        KX_TRACE_ERROR("KxPermittedSitesLoadIPv6Addresses: Failed to read ip address.");
        return KX_ERROR_DB_POINTER_READ;
      }
    KxCEIPAddress address;
    KxCEIPAddressInit(&address, 4, words, KX_NETWORK_BYTE_ORDER);
    KX_ERROR_CODE rc = KxPermittedSitesAddIpAddress(self, &address);
    if (rc != 0) return rc;
  }
  KxTraceDebug("KxPermittedSitesLoadIPv6Addresses: Loaded %u IPv6-addresses", count);
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxPermittedSitesLoadHostnames(KxPermittedSites* self, KxFilePointer* pointer) {
  uint32_t count = 0;
  // Each entry takes at least one byte for its length, so a count above the bytes left cannot be
  // valid.
  if (KxFilePointerReadExtValue(pointer, &count) != 0 || count > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxPermittedSitesLoadHostnames: Failed to read number of hostnames.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (KxFilePointerReadExtValue(pointer, &length) != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoadHostnames: Failed to read hostname length.");
      return KX_ERROR_DB_POINTER_READ;
    }
    // Skipped here because KxPermittedSitesAddHostname rejects a zero length, which would end the
    // whole load. The total traced at the end still includes such entries.
    if (length == 0) continue;
    // Tested before the allocation, so a damaged length cannot request a buffer larger than the
    // remaining data.
    if (length > KxFilePointerBytesLeft(pointer)) {
      KX_TRACE_ERROR("KxPermittedSitesLoadHostnames: Failed to read term string.");
      return KX_ERROR_DB_POINTER_READ;
    }
    char* name = KxCallocHeapO((size_t)length + 1, 1);
    if (name == NULL) {
      KX_TRACE_ERROR("KxPermittedSitesLoadHostnames: Memory allocation failed.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
    // A failed read sets rc and ends the loop instead of returning, so the buffer is still freed
    // below.
    for (uint32_t b = 0; b < length && rc == 0; ++b)
      if (KxFilePointerReadUChar(pointer, (uint8_t*)&name[b]) != 0) {
        KX_TRACE_ERROR("KxPermittedSitesLoadHostnames: Failed to read term string.");
        rc = KX_ERROR_DB_POINTER_READ;
      }
    if (rc == 0) rc = KxPermittedSitesAddHostname(self, name, length);
    // The tree has its own copy by now, so the buffer goes whether or not the add succeeded.
    KxFreeHeapO(name);
    if (rc != 0) return rc;
  }
  KxTraceDebug("KxPermittedSitesLoadHostnames: Loaded %u hostnames", count);
  return KX_ERROR_SUCCESS;
}

/* Seeks to a found section and runs its loader. */
static KX_ERROR_CODE LoadSection(KxPermittedSites* self, KxFilePointer* p, uint32_t offset,
                                 KX_ERROR_CODE (*load)(KxPermittedSites*, KxFilePointer*)) {
  // The loaders read from the current position, so the seek has to come first.
  if (KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxPermittedSitesLoad: KxFilePointerSeek failed.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  return load(self, p);
}

// Loads IPv4 addresses, IPv6 addresses and hostnames in that order, each step running only while
// rc is 0. New entries join those already in the trees. After a failure the trees may be partly
// filled, and the caller still has to destroy them.
KX_ERROR_CODE KxPermittedSitesLoad(KxPermittedSites* self, KxDatabaseHandle* handle) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KxFilePointer* p = NULL;
  KX_ERROR_CODE opened =
      KxSectionPointerOpen(handle, "KxPermittedSitesLoad", "pointer initialization failed.", &data, &file, &p);
  if (opened != 0) return opened;
  uint32_t offset = 0, length = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  int found = KxDatabaseGetHeaderEntry(data, file, kIpv4Section, &offset, &length);
  // A lookup result of 0 means found, 1 means absent, and other values mean failure. The IPv4
  // section is required: without it the call fails, and the other two sections are not tried.
  if (found == 1) {
    KxTraceDebug("KxPermittedSitesLoad: PERMITTED_IP_LIST header not found in database");
    rc = KX_ERROR_PERMITTED_SITE_HEADER_NOT_FOUND;
  } else if (found != 0) {
    KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to get PERMITTED_IP_LIST database header.");
    rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
  } else if ((rc = LoadSection(self, p, offset, KxPermittedSitesLoadIPv4Addresses)) != 0) {
    KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to load permitted ip data.");
  }
  if (rc == 0) {
    found = KxDatabaseGetHeaderEntry(data, file, kIpv6Section, &offset, &length);
    // Absence is tolerated here: rc stays 0 and the hostnames are still loaded.
    if (found == 1) {
      KxTraceDebug("KxPermittedSitesLoad: PERMITTED_IP_LIST_IPV6 header not found in database");
    } else if (found != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to get PERMITTED_IP_LIST_IPV6 database header.");
      rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
    } else if ((rc = LoadSection(self, p, offset, KxPermittedSitesLoadIPv6Addresses)) != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to load permitted IPv6 data.");
    }
  }
  if (rc == 0) {
    found = KxDatabaseGetHeaderEntry(data, file, kHostnameSection, &offset, &length);
    // This section is optional as well, so a database without it loads successfully.
    if (found == 1) {
      KxTraceDebug("KxPermittedSitesLoad: PERMITTED_HOSTNAME_LIST header not found in database");
    } else if (found != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to read PERMITTED_HOSTNAME_LIST database header.");
      rc = KX_ERROR_PERMITTED_SITE_HEADER_NOT_FOUND;
    } else if ((rc = LoadSection(self, p, offset, KxPermittedSitesLoadHostnames)) != 0) {
      KX_TRACE_ERROR("KxPermittedSitesLoad: Failed to load permitted hostnames.");
    }
  }
  // Reached on success and failure alike, since nothing returns between the successful open and
  // this line.
  KxFilePointerDestroy(p);
  return rc;
}
