/* The custom database: administrators' host, path and address-range
 * categorisations and their custom categories, read from one file (records
 * and exported calls in liburldb.h). Loaded on the loader's thread, then only
 * read: lookups take no lock. In standalone mode the record's lock guards
 * the identifier queries and the database object's swaps. */
#ifndef KXCUSTOMDB_H
#define KXCUSTOMDB_H

#include "KxCategoryList.h"
#include "KxTypes.h"
#include "KxUrl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCustomDb_ KxCustomDb;
typedef struct KxCustomDbInfo_ KxCustomDbInfo;
typedef struct KxCustomDbHash_ KxCustomDbHash;
typedef struct KxCustomDbHashBucket_ KxCustomDbHashBucket;
typedef struct KxCustomDbHostEntry_ KxCustomDbHostEntry;
typedef struct KxCustomDbHostProtocol_ KxCustomDbHostProtocol;
typedef struct KxCustomDbHostFilename_ KxCustomDbHostFilename;
typedef struct KxCustomDbDirEntry_ KxCustomDbDirEntry;

enum {
  KX_CUSTOM_DB_MAGIC = 0x24012008,
  KX_CUSTOM_DB_INFO = 512,
  KX_CUSTOM_DB_CATEGORIES = 513,
  KX_CUSTOM_DB_HOSTS = 514
};

/* The host table's hash: h = h * 65599 + byte, low 31 bits. */
uint32_t KxCustomDbHostHash(const char* name, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
