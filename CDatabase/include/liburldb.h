/* liburldb: the URL-database library's exported C interface.
 *
 * Records are named by struct tag only; the library's own typedef names stay
 * in its private headers so that C++ callers with classes of the same names
 * can include this header. Every function returning int answers a value of
 * enum KX_ERROR_CODE_ (0 success). Unless said otherwise a function may be
 * called from any thread once the engine exists. */
#ifndef LIBURLDB_H
#define LIBURLDB_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KX_URLDB_API __attribute__((visibility("default")))
#else
#define KX_URLDB_API
#endif

#ifdef __cplusplus
#define KX_URLDB_THREAD_LOCAL thread_local
#else
#define KX_URLDB_THREAD_LOCAL _Thread_local
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum KX_ERROR_CODE_ {
  KX_ERROR_OTHER = -1,
  KX_ERROR_SUCCESS = 0,
  KX_ERROR_NULL_POINTER = 1,
  KX_ERROR_NOT_ENOUGH_SPACE = 2,
  KX_ERROR_NULL_STRING = 3,
  KX_ERROR_FAILED_HOST_RESOLVE = 4,
  KX_ERROR_FAILED_ALLOCATION = 5,
  KX_ERROR_WSA_STARTUP_FAILED = 6,
  KX_ERROR_SOCKET = 7,
  KX_ERROR_SOCKET_READ = 8,
  KX_ERROR_SOCKET_WRITE = 9,
  KX_ERROR_PARSE_STRING = 10,
  KX_ERROR_INCORRECT_HEADER_FORMAT = 11,
  KX_ERROR_FILE = 12,
  KX_ERROR_FILE_EXISTS = 13,
  KX_ERROR_OPEN_FILE_ALREADY_OPEN = 14,
  KX_ERROR_OPEN_FILE = 15,
  KX_ERROR_FILE_NOT_OPEN = 16,
  KX_ERROR_SEEK_FILE = 17,
  KX_ERROR_FLUSH_FILE = 18,
  KX_ERROR_TELL_FILE = 19,
  KX_ERROR_READ_FILE = 20,
  KX_ERROR_WRITE_FILE = 21,
  KX_ERROR_RENAME_FILE = 22,
  KX_ERROR_GET_FILE_SIZE = 23,
  KX_ERROR_CATEGORY_HEADER_NOT_FOUND = 24,
  KX_ERROR_DB_INFO_HEADER_NOT_FOUND = 25,
  KX_ERROR_GZIP_CHECKSUM = 26,
  KX_ERROR_GZIP = 27,
  KX_ERROR_SITELIST_HEADER_NOT_FOUND = 28,
  KX_ERROR_SITE_TYPE_OUT_OF_RANGE = 29,
  KX_ERROR_INVALID_LOCATION_TYPE = 30,
  KX_ERROR_DES_CHECKSUM = 31,
  KX_ERROR_CRC = 32,
  KX_ERROR_READING_REGEX_FILE = 33,
  KX_ERROR_REGEX_LOOKUP = 34,
  KX_ERROR_INVALID_CATEGORY_NUMBER = 35,
  KX_ERROR_INVALID_CATEGORY_LIST = 36,
  KX_ERROR_CATEGORY_LIST_ADD = 37,
  KX_ERROR_PROTOCOL_CATEGORY_HEADER_NOT_FOUND = 38,
  KX_ERROR_RISK_CLASS_HEADER_NOT_FOUND = 39,
  KX_ERROR_IP_INDEX_MALLOC_FAILED = 40,
  KX_ERROR_IP_LOOKUP_FAILED = 41,
  KX_ERROR_INVALID_SITE = 42,
  KX_ERROR_DB_POINTER_INIT = 43,
  KX_ERROR_DB_POINTER_READ = 44,
  KX_ERROR_DB_POINTER_INVAL = 45,
  KX_ERROR_DB_POINTER_INCREMENT = 46,
  KX_ERROR_DB_POINTER_SEEK = 47,
  KX_ERROR_DB_LOOKUP = 48,
  KX_ERROR_INVALID_NUMBER_OF_CATEGORIES = 49,
  KX_ERROR_FULL_CAT_ARRAY = 50,
  KX_ERROR_GET_HEADER_ENTRY_FAILED = 51,
  KX_ERROR_CONNECTION_TO_LOG_SERVER_FAILED = 52,
  KX_ERROR_LOG_SERVER_HANDSHAKE_FAILED = 53,
  KX_ERROR_SEND_TO_LOG_SERVER_FAILED = 54,
  KX_ERROR_RECV_FROM_LOG_SERVER_FAILED = 55,
  KX_ERROR_POSSIBLE_BUFFER_OVERFLOW = 56,
  KX_ERROR_HOSTLIST_HEADER_NOT_FOUND = 57,
  KX_ERROR_HOSTLIST_NOT_AVAILABLE = 58,
  KX_ERROR_INVALID_HOSTLIST_LOOKUP = 59,
  KX_ERROR_HOST_INDEX_MALLOC_FAILED = 60,
  KX_ERROR_DOWNLOAD_AUTHENTICATION_FAILED = 61,
  KX_ERROR_DOWNLOAD_CONNECTION_FAILED = 62,
  KX_ERROR_ENCODING_FAILED = 63,
  KX_ERROR_DOWNLOAD_REDIRECT_FAILED = 64,
  KX_ERROR_EMBEDDED_URL_HEADER_NOT_FOUND = 65,
  KX_ERROR_EMBEDDED_URL_MAX_LEN = 66,
  KX_ERROR_EMBEDDED_URL_SUBEXPRESSION_OVERFLOW = 67,
  KX_ERROR_EMBEDDED_URL_COMPILE = 68,
  KX_ERROR_WC_DB_OPEN = 69,
  KX_ERROR_WC_DB_EXEC = 70,
  KX_ERROR_WC_DB_CLOSE = 71,
  KX_ERROR_WC_DB_FULL = 72,
  KX_ERROR_WC_DB_UNINITIALIZED = 73,
  KX_ERROR_DB_HANDLE = 74,
  KX_ERROR_DB_HANDLE_MASTER = 75,
  KX_ERROR_DB_MAGIC_NUMBER = 76,
  KX_ERROR_ACQUIRING_LOCK = 77,
  KX_ERROR_ITEM_NOT_FOUND = 78,
  KX_ERROR_DB_BEING_INDEXED = 79,
  KX_ERROR_RTU_INIT = 80,
  KX_ERROR_CUSTOM_DB_INIT = 81,
  KX_ERROR_FILE_FORMAT = 82,
  KX_ERROR_INVALID_PROTOCOL = 83,
  KX_ERROR_CATEGORY_PRIORITY_HEADER_NOT_FOUND = 84,
  KX_ERROR_INVALID_PARAMETER = 85,
  KX_ERROR_MUTEX_INIT = 86,
  KX_ERROR_SITE_NOT_FOUND = 87,
  KX_ERROR_IP_INDEX_INIT = 88,
  KX_ERROR_HOST_INDEX_INIT = 89,
  KX_ERROR_SITE_INDEX_INIT = 90,
  KX_ERROR_NO_HOST_INDEX_BUFFER_MANAGER = 91,
  KX_ERROR_HOST_INDEX_BUFFER = 92,
  KX_ERROR_FILE_MUTEX_INIT = 93,
  KX_ERROR_FILE_MUTEX_LOCK = 94,
  KX_ERROR_RTPATCH_FAILURE = 95,
  KX_ERROR_RTU_DIRECTORY_CONFLICT = 96,
  KX_ERROR_NO_BUFFER_MANAGER = 97,
  KX_ERROR_MTU_HEADER_NOT_FOUND = 98,
  KX_ERROR_PERMITTED_SITE_HEADER_NOT_FOUND = 99,
  KX_ERROR_REGEX_HEADER_NOT_FOUND = 100,
  KX_ERROR_SAFE_SEARCH_HEADER_NOT_FOUND = 101,
  KX_ERROR_RESUME_DOWNLOAD = 102,
  KX_ERROR_PARTIAL_DB_DOWNLOAD = 103,
  KX_ERROR_CLIENT_CANCEL_REQUEST = 104,
  KX_ERROR_PROTOCOL_HEADER_NOT_FOUND = 105,
  KX_ERROR_COPY_PROTOCOL_DATA_FAILED = 106,
  KX_ERROR_INVALID_DB = 107,
  KX_ERROR_CATEGORIZATION_ENGINE_NOT_INITIALIZED = 108,
  KX_ERROR_SHARED_MEMORY_NOT_INITIALIZED = 109,
  KX_ERROR_ALREADY_SET = 110,
  KX_ERROR_INVALID_URL_FORMAT = 111
};

/* Trace levels: a message is written when the level is non-zero and not
 * below the message's level. */
enum KxTraceLevel_ { KxTraceLevelOff = 0, KxTraceLevelError = 10, KxTraceLevelAudit = 20, KxTraceLevelDebug = 30 };

enum KxCEPreloadType_ {
  KX_CE_PRELOAD_TYPE_NONE = 0,
  KX_CE_PRELOAD_TYPE_NORMAL = 1,
  KX_CE_PRELOAD_TYPE_RANDOM = 2,
  KX_CE_PRELOAD_TYPE_SMART = 3
};

enum KxMemoryEnvironmentMode_ { KX_MEM_STANDALONE = 0, KX_MEM_SHARED = 1, KX_MEM_WRITER = 2, KX_MEM_READER = 3, KX_MEM_MAX = 4 };

enum KxCategoryReason_ {
  KX_REASON_SITE_INDEX = 0,
  KX_REASON_REGEX = 1,
  KX_REASON_MTU = 2,
  KX_REASON_PERMITTED_SITE = 3,
  KX_REASON_RTU = 4,
  KX_REASON_RTU_REGEX = 5,
  KX_REASON_CUSTOM_CATEGORIZATION = 6,
  KX_REASON_END = 7
};

/* Statistics counter identifiers and URL statistics levels. */
enum KX_SC_COUNTER_ID_ {
  KX_SC_COUNTER_TPS = 0,
  KX_SC_COUNTER_DBCH = 1,
  KX_SC_COUNTER_IBCH = 2,
  KX_SC_COUNTER_URL_MIN = 3,
  KX_SC_COUNTER_URL_CUSTOMDB = 4,
  KX_SC_COUNTER_URL_RTU = 5,
  KX_SC_COUNTER_URL_RTU_HOST_LKUP = 6,
  KX_SC_COUNTER_URL_RTU_IP_LKUP = 7,
  KX_SC_COUNTER_URL_RTU_DNS_LKUP = 8,
  KX_SC_COUNTER_URL_RTU_REGEX = 9,
  KX_SC_COUNTER_URL_DB = 10,
  KX_SC_COUNTER_URL_DB_HOST_LKUP = 11,
  KX_SC_COUNTER_URL_DB_IP_LKUP = 12,
  KX_SC_COUNTER_URL_DB_DNS_LKUP = 13,
  KX_SC_COUNTER_URL_DB_REGEX = 14,
  KX_SC_COUNTER_URL_DB_MTU_SS = 15,
  KX_SC_COUNTER_URL_ALL = 16,
  KX_SC_COUNTER_MAX = 17
};

enum KX_SC_URL_STAT_LEVEL_ {
  KX_SC_URL_STAT_NONE = 0,
  KX_SC_URL_STAT_MINIMAL = 1,
  KX_SC_URL_STAT_CUSTOM_DB = 3,
  KX_SC_URL_STAT_RTU = 5,
  KX_SC_URL_STAT_MAIN_DB = 9
};

/* One lookup result entry (12 bytes). */
struct KxCategoryEx_t {
  uint16_t category;
  uint16_t priority;
  uint16_t initialDisposition;
  int32_t reason; /* enum KxCategoryReason_ */
};

/* An IPv4 (ipSize 1) or IPv6 (ipSize 4) address. IPv4: u6_addr32[0] in host
 * order, first octet most significant. IPv6: two big-endian halves kept in
 * host order. */
struct KxCEIPAddress_ {
  uint32_t ipSize;
  union {
    uint8_t u6_addr8[16];
    uint16_t u6_addr16[8];
    uint32_t u6_addr32[4];
    uint64_t u6_addr64[2];
  } ipAddress;
};

struct KxCategorizationEngineInitParams_ {
  uint32_t m_maxHostIndexBuffers;
  uint32_t m_hostIndexBufferSize;
  uint32_t m_maxHostIndexBuffersForSwap;
  uint32_t m_maxDbBuffers;
  uint32_t m_dbBufferSize;
  uint32_t m_maxDbBuffersForSwap;
  uint32_t m_tpsWindowSize;
  uint8_t m_disableBufferManager;
  uint32_t m_maxIndexMemory;
  uint16_t m_integrationType;
  int32_t m_traceLevel; /* enum KxTraceLevel_ */
  const char* m_traceFilename;
  uint8_t m_enableCrc32Validation;
  uint16_t m_duplicateRegex;
  int32_t m_DBPreloadType;    /* enum KxCEPreloadType_ */
  int32_t m_IndexPreloadType; /* enum KxCEPreloadType_ */
  int32_t m_traceFileMaxSize;
  uint8_t m_disableStatistics;
};

struct KxCategorizationEngineMemoryEnvironmentParams_ {
  int32_t m_mode; /* enum KxMemoryEnvironmentMode_ */
  void* m_data;
  uint32_t m_numberOfHandles;
  uint32_t m_readerIndex;
  uint64_t m_dataSize;
  uint64_t m_dbDataSize;
  uint64_t m_rtuDataSize;
  uint64_t m_cdbDataSize;
  uint64_t m_maxHandleSize;
};

struct KxCategorizationEngineVersionInfo_ {
  uint16_t m_majorVersionNumber;
  uint16_t m_minorVersionNumber;
  uint16_t m_maintenanceVersionNumber;
  uint16_t m_buildVersionNumber;
};

struct KxFileBufferManagerParams_ {
  uint32_t m_bufferSize;
  uint32_t m_maxBuffers;
  uint32_t m_maxBuffersForSwap;
  int32_t m_preloadType; /* enum KxCEPreloadType_ */
};

/* A mapped shared-memory block (see KxCESharedMemoryHandleInit). */
struct KxCESharedMemoryHandle_ {
  int32_t m_handle; /* file descriptor; -1 for anonymous memory */
  uint64_t m_size;
  void* m_buffer;
};

/* A URL for the lookups: texts owned by the caller, each with its length
 * (0 with a text: measured by the library). protocol: 1 FTP, 2 HTTP,
 * 130 HTTPS, others. pFilename is the path after the host, without the
 * separating '/'. */
struct KxUrl6_ {
  struct KxCEIPAddress_ ipAddress;
  int32_t protocol;
  char* pHostname;
  uint32_t hostnameLen;
  char* pFilename;
  uint32_t filenameLen;
  char* pFullUrl;
  uint32_t fullurlLen;
};

/* A category list: positions 1 to m_size of m_entries (position 0 unused).
 * Texts are terminated; m_category 65535 marks an empty position. */
struct KxCategoryDescription_ {
  uint16_t m_languageID;
  uint16_t m_nameLength;
  char* m_name;
  uint16_t m_descriptionLength;
  char* m_description;
};
struct KxCategoryEntry_ {
  uint16_t m_category;
  uint16_t m_parentCategory;
  uint16_t m_initialDisposition;
  uint16_t m_priority;
  uint16_t m_reputationLevel;
  uint16_t m_hierarchy;
  uint16_t m_severityLevel;
  uint8_t m_isSecurityCategory;
  int8_t m_internal;
  uint16_t m_numberOfDescriptions;
  struct KxCategoryDescription_* m_descriptions;
};
struct KxCategoryList_ {
  uint16_t m_size;
  uint16_t m_isInternalIntegration;
  struct KxCategoryEntry_* m_entries;
};

/* A loaded custom database (see KxCustomDbLoad). Host file names are kept
 * unescaped; slots: 0 HTTP, 1 HTTPS, 2 FTP. Address ranges live in the
 * process-wide custom address map, not here. */
struct KxCustomDbInfo_ {
  uint32_t m_id;
  uint32_t m_timestamp;
  uint16_t m_ccfVersion;
  uint16_t m_ccuVersion;
  uint16_t m_buildVersion;
};
struct KxCustomDbHostFilename_ {
  uint16_t m_length;
  char* m_filename;
  uint16_t m_numberOfCategories;
  uint16_t* m_categories;
};
struct KxCustomDbHostProtocol_ {
  uint32_t m_numberOfFilenames;
  struct KxCustomDbHostFilename_* m_filenames;
};
struct KxCustomDbHostEntry_ {
  uint16_t m_length;
  char* m_hostname;
  struct KxCustomDbHostProtocol_ m_protocols[3];
};
struct KxCustomDbHashBucket_ {
  uint32_t m_numberOfEntries;
  struct KxCustomDbHostEntry_* m_entries;
};
struct KxCustomDbHash_ {
  uint32_t m_numberOfBuckets;
  struct KxCustomDbHashBucket_* m_buckets;
};
struct KxCustomDbDirEntry_ {
  uint16_t m_id;
  uint32_t m_offset;
  uint32_t m_size;
};
struct KxReadWriteLock_;
struct KxCustomDb_ {
  struct KxCustomDbInfo_ m_info;
  struct KxCategoryList_ m_categories;
  struct KxCustomDbHash_ m_hosts;
  char* m_path;
  struct KxReadWriteLock_* m_lock; /* standalone mode only */
};
struct KxFile_;

struct KxDatabase_;
struct KxCEMemoryPool_;
struct KxCEStatistics_;
struct KxCEStatCounter_;
struct KxFileBufferManager_;

/* The current memory pool of the calling thread (null: the heap). */
extern KX_URLDB_API KX_URLDB_THREAD_LOCAL struct KxCEMemoryPool_* g_memoryPool;
/* 66; the host is little-endian when its first byte is 66. */
extern KX_URLDB_API const uint32_t c_endian;
extern KX_URLDB_API const uint32_t* const c_endianPtr;

/* Version functions of the library. */
KX_URLDB_API const char* _GetVersion(void);
KX_URLDB_API const char* _GetBuild(void);
KX_URLDB_API const char* _GetDescription(void);
KX_URLDB_API const char* _GetProductName(void);

/* Engine. KxCategorizationEngineInit creates the process's one engine; it
 * reads the key settings KX_DB_KEY_FILE and KX_CE_KEY_FILE (a file of 1 to 72
 * key bytes each) and fails with KX_ERROR_FILE when one names an unusable
 * file. A second Init while an engine exists answers 0 and changes nothing. */
KX_URLDB_API int KxCategorizationEngineInit(struct KxCategorizationEngineInitParams_* params);
KX_URLDB_API void KxCategorizationEngineDestroy(void);
KX_URLDB_API uint8_t KxCategorizationEngineIsInitialized(void);
KX_URLDB_API int KxCategorizationEngineSetTraceHandler(void (*handler)(uint32_t level, const char* line));
KX_URLDB_API void (*KxCategorizationEngineGetTraceHandler(void))(uint32_t level, const char* line);
KX_URLDB_API int32_t KxCategorizationEngineGetTraceLevel(void);
KX_URLDB_API void KxCategorizationEngineSetTraceLevel(int32_t level);
KX_URLDB_API void KxCategorizationEngineReleaseTraceFile(void);
KX_URLDB_API void KxCategorizationEngineGetVersion(struct KxCategorizationEngineVersionInfo_* info);
KX_URLDB_API char* KxCategorizationEngineGetVersionString(char* buffer, uint32_t length, uint32_t* returnedLength);
KX_URLDB_API char* KxCategorizationEngineGetCompilerVersionString(char* buffer, uint32_t length,
                                                                  uint32_t* returnedLength);
KX_URLDB_API struct KxDatabase_* KxCategorizationEngineGetCurrentDatabase(void);
KX_URLDB_API void KxCategorizationEngineSetCurrentDatabase(struct KxDatabase_* database);
KX_URLDB_API void KxCategorizationEngineDestroyDatabase(struct KxDatabase_* database);
KX_URLDB_API void KxCategorizationEngineSwitchSharedDatabase(void);
KX_URLDB_API void KxCategorizationEngineSwitchSharedRTU(void);
KX_URLDB_API void KxCategorizationEngineSwitchSharedCDB(void);
KX_URLDB_API int KxCategorizationEngineSetMemoryEnvironment(
    struct KxCategorizationEngineMemoryEnvironmentParams_* params);
KX_URLDB_API int KxCategorizationEngineMECheckCalculateSizes(
    const struct KxCategorizationEngineMemoryEnvironmentParams_* params, uint64_t* dbSize, uint64_t* rtuSize,
    uint64_t* cdbSize, uint64_t* maxHandleSize);
KX_URLDB_API struct KxFileBufferManagerParams_* KxCategorizationEngineGetDatabaseBufferManagerParams(void);
KX_URLDB_API struct KxFileBufferManagerParams_* KxCategorizationEngineGetHostIndexBufferManagerParams(void);
KX_URLDB_API uint32_t KxCategorizationEngineGetDbBufferSize(void);
KX_URLDB_API uint32_t KxCategorizationEngineGetHostIndexBufferSize(void);
KX_URLDB_API int32_t KxCategorizationEngineGetDBPreloadType(void);
KX_URLDB_API int32_t KxCategorizationEngineGetIndexPreloadType(void);
KX_URLDB_API void KxCategorizationEngineSetDBPreloadType(int32_t type);
KX_URLDB_API void KxCategorizationEngineSetIndexPreloadType(int32_t type);
KX_URLDB_API struct KxFileBufferManager_* KxCategorizationEngineGetDatabaseBufferManager(void);
KX_URLDB_API struct KxFileBufferManager_* KxCategorizationEngineGetDatabaseHostIndexBufferManager(void);
KX_URLDB_API struct KxFileBufferManager_* KxCategorizationEngineGetRTUBufferManager(void);
KX_URLDB_API struct KxFileBufferManager_* KxCategorizationEngineGetRTUHostIndexBufferManager(void);
KX_URLDB_API uint8_t KxCategorizationEngineIsDatabaseEncrypted(void);
KX_URLDB_API int KxCategorizationEngineSetDatabaseEncryption(uint8_t flag);
KX_URLDB_API void KxCategorizationEngineLockEncryption(void);
KX_URLDB_API uint8_t KxCategorizationEngineIsInternalIntegration(void);
KX_URLDB_API uint8_t KxCategorizationEngineGetDuplicateRegex(void);
KX_URLDB_API uint8_t KxCategorizationEngineGetCRC32Validation(void);
KX_URLDB_API uint8_t KxCategorizationEngineIsStatisticsDisabled(void);
KX_URLDB_API void KxCategorizationEngineSetCRC32Validation(uint8_t flag);
KX_URLDB_API uint32_t KxCategorizationEngineGetMaxIndexMem(void);
KX_URLDB_API uint32_t KxCategorizationEngineGetTPSWindowSize(void);
KX_URLDB_API uint32_t KxCategorizationEngineGetURLStatLevel(void);
KX_URLDB_API void KxCategorizationEngineSetURLStatLevel(uint32_t level);
KX_URLDB_API struct KxCEStatistics_* KxCategorizationEngineGetStat(void);
KX_URLDB_API uint64_t KxCategorizationEngineGetLockScratchpadOffset(void);

/* Sets the cipher of enciphered database files up with `key` (1 to 72
 * bytes) when it is not yet set up: a caller whose files are enciphered with
 * another key than the engine's calls it before the first load. The engine's
 * destruction releases it. */
KX_URLDB_API int KxEncryptedFileInitCipher(const uint8_t* key, uint32_t length);

/* Shared-memory blocks for KxCategorizationEngineSetMemoryEnvironment.
 * allocate 1 creates or opens the file `name` (owner-only permissions),
 * 2 maps anonymous memory, any other value opens an existing file. */
KX_URLDB_API struct KxCESharedMemoryHandle_* KxCESharedMemoryHandleInit(const char* name, uint64_t size,
                                                                       uint8_t allocate, void* baseAddress);
KX_URLDB_API int KxCESharedMemoryHandleFlush(struct KxCESharedMemoryHandle_* handle);
KX_URLDB_API void KxCESharedMemoryHandleDestroy(struct KxCESharedMemoryHandle_* handle);

/* Statistics counters. */
KX_URLDB_API struct KxCEStatCounter_* KxCEStatGetCounter(struct KxCEStatistics_* statistics, uint32_t id);
KX_URLDB_API int KxCEStatCounterStart(struct KxCEStatCounter_* counter);
KX_URLDB_API int KxCEStatCounterStop(struct KxCEStatCounter_* counter);
KX_URLDB_API void KxCEStatCounterResetAverage(struct KxCEStatCounter_* counter);
KX_URLDB_API void KxCEStatCounterResetCurrent(struct KxCEStatCounter_* counter);
KX_URLDB_API void KxCEStatCounterResetMaximum(struct KxCEStatCounter_* counter);
KX_URLDB_API void KxCEStatCounterResetMinimum(struct KxCEStatCounter_* counter);
KX_URLDB_API double KxCEStatCounterGetCurrent(struct KxCEStatCounter_* counter);
KX_URLDB_API double KxCEStatCounterGetAverage(struct KxCEStatCounter_* counter);
KX_URLDB_API double KxCEStatCounterGetMaximum(struct KxCEStatCounter_* counter);
KX_URLDB_API double KxCEStatCounterGetMinimum(struct KxCEStatCounter_* counter);

/* Category lists: the entry with that number, or null. */
KX_URLDB_API struct KxCategoryEntry_* KxCategoryListFindCatEntry(const struct KxCategoryList_* list,
                                                                 uint16_t category);

/* Custom databases. Init makes a record for `filename` (null on failure);
 * Load reads the file and hands its address ranges to the pending custom
 * address map (published by SwapCustomIPMaps when the database becomes
 * current; a failed load forgets them). Lookup takes no lock: the loaded
 * record is only read. Destroy releases a standalone record (null ignored). */
KX_URLDB_API struct KxCustomDb_* KxCustomDbInit(const char* filename);
KX_URLDB_API struct KxCustomDb_* KxCustomDbInitShared(const char* filename);
KX_URLDB_API int KxCustomDbSetup(struct KxCustomDb_* db, const char* filename);
KX_URLDB_API int KxCustomDbLoad(struct KxCustomDb_* db);
KX_URLDB_API void KxCustomDbDestroy(struct KxCustomDb_* db);
KX_URLDB_API void KxCustomDbLock(struct KxCustomDb_* db, uint8_t writeLock);
KX_URLDB_API void KxCustomDbUnlock(struct KxCustomDb_* db, uint8_t writeLock);
KX_URLDB_API int KxCustomDbGetId(struct KxCustomDb_* db, uint32_t* id);
/* 0 with *id unchanged when the file cannot be read: preset it. */
KX_URLDB_API int KxCustomDbGetFileId(const char* filename, uint32_t* id);
/* Adds the URL's host and address categories with reason 6. */
KX_URLDB_API int KxCustomDbLookup(struct KxCustomDb_* db, struct KxUrl6_* url, struct KxCategoryEx_t* list,
                                  uint32_t maxCategories, uint32_t* numberOfCategories);
/* The load's steps. */
KX_URLDB_API int KxCustomDbOpenDbFile(const char* filename, struct KxFile_* file, uint16_t* entries);
KX_URLDB_API int KxCustomDbReadInfo(struct KxFile_* file, const struct KxCustomDbDirEntry_* entry,
                                    struct KxCustomDbInfo_* info);
KX_URLDB_API int KxCustomDbReadHashTable(struct KxFile_* file, const struct KxCustomDbDirEntry_* entry,
                                         struct KxCustomDbHash_* hash);
KX_URLDB_API int KxCustomDbReadHashBucket(struct KxFile_* file, struct KxCustomDbHashBucket_* bucket);
KX_URLDB_API int KxCustomDbReadHostEntry(struct KxFile_* file, struct KxCustomDbHostEntry_* entry);
KX_URLDB_API int KxCustomDbReadHostProtocol(struct KxFile_* file, struct KxCustomDbHostProtocol_* protocol);
KX_URLDB_API int KxCustomDbReadHostFilename(struct KxFile_* file, struct KxCustomDbHostFilename_* filename);
KX_URLDB_API int KxCustomDbReadCategories(struct KxFile_* file, const struct KxCustomDbDirEntry_* entry,
                                          struct KxCategoryList_* categories);
KX_URLDB_API void KxCustomDbDestroyHashTable(struct KxCustomDbHash_* hash);
/* <0, 0, >0 as `hostname` sorts before, equal to or after the entry's name,
 * ignoring A-Z case. */
KX_URLDB_API int KxCustomDbHostNameCompare(const char* hostname, uint32_t length,
                                           const struct KxCustomDbHostEntry_* hostEntry);
KX_URLDB_API int FindCategoriesForURL(const struct KxUrl6_* url, const struct KxCustomDbHostEntry_* hostEntry,
                                      struct KxCategoryEx_t* list, uint32_t maxCategories,
                                      uint32_t* numberOfCategories);

/* The process-wide custom address map that custom-database loads fill.
 * SwapCustomIPMaps publishes what the last load put in (the database object
 * calls it when a custom database becomes current); lookups already running
 * keep what they read. Lookup: 1 with the first min(capacity, found)
 * categories, ascending, and their number; 0 with count 0 when none.
 * Addresses as in struct KxCEIPAddress_. */
KX_URLDB_API void SwapCustomIPMaps(void);
KX_URLDB_API int LookupCustomIPv4(uint32_t address, uint16_t capacity, uint16_t* count, uint16_t* categories);
KX_URLDB_API int LookupCustomIPv6(const uint64_t address[2], uint16_t capacity, uint16_t* count,
                                  uint16_t* categories);

/* Database objects. KxDatabaseInit makes an object for a master database
 * file (and an update file or null); KxDatabaseLoadAndSwitchDatabase loads
 * it and makes it the engine's current database, moving the handles, update
 * and custom database of `oldDb` (or null) over. Lookup handles bind a
 * thread to a database (the first one is the database's own master).
 * Errors are KX_ERROR_CODE values; see the private headers for details. */
struct KxDatabaseHandle_;
struct KxRTU_;
struct KxFileHandle_;
struct KxFileBufferCB_;
struct KxRegExList_;
struct KxFilePointer_;
struct KxSiteIndex_;
struct KxDatabaseDataParams_;
KX_URLDB_API struct KxDatabase_* KxDatabaseInit(const char* filename, const char* rtu);
KX_URLDB_API void KxDatabaseDestroy(struct KxDatabase_* database);
KX_URLDB_API void KxDatabaseDestroyReal(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseInitMutexes(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseStatisticsInit(struct KxDatabase_* database);
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseAddHandle(struct KxDatabase_* database,
                                                           struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseAddHandleNoLock(struct KxDatabase_* database,
                                                                 struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseRemoveHandle(struct KxDatabase_* database, struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseRemoveHandleNoLock(struct KxDatabase_* database, struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseDestroyHandleListNoMasterLock(struct KxDatabase_* database, uint8_t deleteHandle);
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseGetMasterHandle(struct KxDatabase_* database);
KX_URLDB_API struct KxCEStatistics_* KxDatabaseGetStat(struct KxDatabase_* database);
KX_URLDB_API uint32_t KxDatabaseGetURLStatLevel(struct KxDatabase_* database);
KX_URLDB_API void KxDatabaseSetURLStatLevel(struct KxDatabase_* database, uint32_t level);

/* Load, switch, updates and custom databases. */
KX_URLDB_API int KxDatabaseGetDBMagicNumber(const char* filename, uint8_t forceEncryptionState,
                                            struct KxFileHandle_* file, uint8_t* encrypted, uint32_t* magic);
KX_URLDB_API int KxDatabasePreload(struct KxDatabase_* database, uint8_t checkChecksum);
KX_URLDB_API int KxDatabaseLoad(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseLoadMetadata(struct KxDatabase_* database, struct KxDatabaseHandle_* master);
KX_URLDB_API int KxDatabaseLoadRTU(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseLoadCustomDB(struct KxDatabase_* database);
KX_URLDB_API void KxDatabaseSetNewCustomDB(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseLoadAndSwitchDatabase(struct KxDatabase_* oldDb, struct KxDatabase_* newDb);
KX_URLDB_API int KxDatabaseSwitchDatabase(struct KxDatabase_* firstDb, struct KxDatabase_* secondDb);
KX_URLDB_API int KxDatabaseUseRTU(struct KxDatabase_* database, const char* rtuFilename);
KX_URLDB_API int KxDatabaseUseCustomDb(struct KxDatabase_* database, const char* cdbFilename);
KX_URLDB_API int KxDatabaseResetHandles(struct KxDatabase_* database, uint8_t setup);
KX_URLDB_API int KxDatabaseSharedModeSetupHandles(struct KxDatabase_* database);

/* Index and info files beside the database file. */
KX_URLDB_API int KxDatabaseIndex(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseIndexNoLock(struct KxDatabase_* database, int reuseIndexes, int onlyCreate);
KX_URLDB_API int KxDatabaseRemoveIndexFiles(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseExtractProtocols(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseExtractProtocolsNoLock(struct KxDatabase_* database);
KX_URLDB_API int KxDatabaseCheckVersionFile(struct KxDatabase_* database, const char* name);
KX_URLDB_API int KxDatabaseSaveInfoToFile(struct KxDatabase_* database, const char* path);
KX_URLDB_API int KxDatabaseLoadInfoFromFile(const char* path, uint32_t* version, uint16_t* year, uint16_t* month,
                                            uint16_t* day, uint16_t* indexVersion);
KX_URLDB_API int KxDatabaseGetInfoNoLock(struct KxDatabase_* database, uint32_t* version, uint16_t* year,
                                         uint16_t* month, uint16_t* day);

/* Lookup handles. */
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseHandleInit(struct KxDatabase_* database);
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseHandleInitEx(struct KxDatabase_* database, uint8_t master,
                                                              uint8_t* newSlot);
KX_URLDB_API int KxDatabaseHandleSetup(struct KxDatabaseHandle_* handle, struct KxDatabase_* database,
                                       uint8_t master);
KX_URLDB_API struct KxDatabaseHandle_* KxDatabaseHandleReset(struct KxDatabaseHandle_* handle,
                                                             struct KxDatabase_* database);
KX_URLDB_API void KxDatabaseHandleDestroy(struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseHandleInvalidate(struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseHandleCloseFiles(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxDatabase_* KxDatabaseHandleGetDatabase(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxFileHandle_* KxDatabaseHandleGetDatabaseFileHandle(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxFileBufferCB_* KxDatabaseHandleGetDatabaseFileCB(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxFileBufferCB_* KxDatabaseHandleGetHostIndexFileCB(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxFileBufferCB_* KxDatabaseHandleGetRTUFileCB(struct KxDatabaseHandle_* handle,
                                                                  struct KxRTU_* rtu);
KX_URLDB_API struct KxFileBufferCB_* KxDatabaseHandleGetRTUIndexFileCB(struct KxDatabaseHandle_* handle,
                                                                       struct KxRTU_* rtu);
KX_URLDB_API struct KxCEStatistics_* KxDatabaseHandleGetStat(struct KxDatabaseHandle_* handle);
KX_URLDB_API uint32_t KxDatabaseHandleGetURLStatLevel(struct KxDatabaseHandle_* handle);
KX_URLDB_API void KxDatabaseHandleSetURLStatLevel(struct KxDatabaseHandle_* handle, uint32_t level);
KX_URLDB_API struct KxRegExList_* KxDatabaseHandleGetRegex(struct KxDatabaseHandle_* handle);
KX_URLDB_API struct KxRegExList_* KxDatabaseHandleGetRegexRTU(struct KxDatabaseHandle_* handle);
KX_URLDB_API int KxDatabaseHandleRTUSetup(struct KxDatabaseHandle_* handle, struct KxRTU_* rtu);
KX_URLDB_API int KxDatabaseHandleSharedModeFullInitialize(struct KxDatabaseHandle_* handle,
                                                          struct KxDatabase_* database);

/* Real-time update files. */
KX_URLDB_API struct KxRTU_* KxRTUInit(const char* filename);
KX_URLDB_API struct KxRTU_* KxRTUInitShared(const char* filename);
KX_URLDB_API int KxRTUSetup(struct KxRTU_* rtu, const char* filename);
KX_URLDB_API void KxRTUDestroy(struct KxRTU_* rtu);
KX_URLDB_API int KxRTUPreLoad(struct KxRTU_* rtu, const char* filename, struct KxFileHandle_* file);
KX_URLDB_API int KxRTULoad(struct KxRTU_* rtu);
KX_URLDB_API void KxRTULock(struct KxRTU_* rtu, uint8_t writeLock);
KX_URLDB_API void KxRTUUnlock(struct KxRTU_* rtu, uint8_t writeLock);
KX_URLDB_API void KxRTUGetVersionInfo(const struct KxRTU_* rtu, uint32_t* version, uint32_t* sequence);
KX_URLDB_API uint32_t KxRTUPrintVersion(uint32_t version, uint32_t sequence, char* buffer, uint32_t size);
KX_URLDB_API uint32_t KxRTUPrintVersionV7(uint32_t version, char* buffer, uint32_t size);
KX_URLDB_API uint32_t KxRTUGetVersion(const struct KxRTU_* rtu, char* buffer, uint32_t size);
KX_URLDB_API int KxRTUGetFileVersion(const char* filename, char* buffer, uint32_t size);

/* Lookups. Options (optionsBitMask) and status bits (statusBitMask). */
enum KxLookupControl_ {
  KX_LKUP_CTRL_ENABLE_EMBEDDED_URL = 1,
  KX_LKUP_CTRL_ENABLE_DNS_ALWAYS = 2,
  KX_LKUP_CTRL_ENABLE_AUTO_DNS = 4,
  KX_LKUP_CTRL_ENABLE_MTU = 8,
  KX_LKUP_CTRL_ENABLE_SAFESEARCH = 16,
  KX_LKUP_CTRL_ENABLE_PERMITTED_SITES = 32,
  KX_LKUP_CTRL_ENABLE_AUTO_REGEX = 64,
  KX_LKUP_CTRL_ENABLE_RTU = 128,
  KX_LKUP_CTRL_ENABLE_REGEX_ALWAYS = 256,
  KX_LKUP_CTRL_ENABLE_SUPPLEMENTAL_LOOKUP = 512
};
enum KxLookupStatus_ {
  KX_LKUP_STATUS_EMBEDDED_URL_PRESENT = 1,
  KX_LKUP_STATUS_SAFE_SEARCH_ID_PRESENT = 2,
  KX_LKUP_STATUS_CONTENT_SCAN_RECOMMENDED = 4
};
enum KxDatabaseLookupTarget_ { KX_LOOKUP_TARGET_MAIN_URL = 0, KX_LOOKUP_TARGET_EMBEDDED_URL = 1 };
enum KxDbLookupType_ { KX_CE_LOOKUP_TYPE_URL = 1, KX_CE_LOOKUP_TYPE_IP = 2, KX_CE_LOOKUP_TYPE_REGEX = 4 };
enum KxSafeSearchLocation_ { KX_SS_LOCATION_MAIN_URL = 0, KX_SS_LOCATION_EMBEDDED_URL = 1, KX_SS_LOCATION_BOTH = 2 };
#define KX_PRIVATE_IP_CATEGORY_NUMBER 149
#define KX_NETWORK_ERROR_CATEGORY_NUMBER 152
#define KX_UNCATEGORIZED_CATEGORY_NUMBER 153

struct KxSafeSearchItem_t {
  uint16_t safeSearchId;
  int32_t location; /* enum KxSafeSearchLocation_ */
};

/* The older URL record (IPv4 only, host order). */
struct KxUrl_ {
  uint32_t ipAddress;
  int32_t protocol;
  char* pHostname;
  char* pFilename;
  char* pFullUrl;
};

/* The categories of a URL from the handle's database, its update, custom
 * database and side lists, ordered by priority and hierarchy; 153 with its
 * list priority when nothing categorises it. The caller's URL record and
 * its texts are not changed. Runs under the database's master read lock:
 * name resolution (options 2 and 4) holds back a waiting switch. One thread
 * uses a handle at a time. */
KX_URLDB_API int KxDatabaseLookup6WithOptions(struct KxDatabaseHandle_* handle, struct KxUrl6_* url,
                                              uint32_t optionsBitMask, uint32_t* statusBitMask,
                                              struct KxCategoryEx_t* categories, int32_t maxCategories,
                                              int32_t* numberOfCategories,
                                              struct KxSafeSearchItem_t* safeSearchItems,
                                              int32_t maxSafeSearchItems, int32_t* numberOfSafeSearchItems,
                                              int32_t* embeddedUrlLength, int32_t* embeddedUrlBegin);
KX_URLDB_API int KxDatabaseLookupWithOptions(struct KxDatabaseHandle_* handle, struct KxUrl_* url,
                                             uint32_t optionsBitMask, uint32_t* statusBitMask,
                                             struct KxCategoryEx_t* categories, int32_t maxCategories,
                                             int32_t* numberOfCategories,
                                             struct KxSafeSearchItem_t* safeSearchItems, int32_t maxSafeSearchItems,
                                             int32_t* numberOfSafeSearchItems, int32_t* embeddedUrlLength,
                                             int32_t* embeddedUrlBegin);
KX_URLDB_API int KxDatabaseLookup(struct KxDatabaseHandle_* handle, struct KxUrl_* url, uint16_t* categories,
                                  int32_t maxCategories, int32_t* numberOfCategories, uint8_t useEmbeddedURL,
                                  uint8_t useDNS, uint8_t performDoubleLookup);
/* 149 for a private address, 152 for the zero address, else 0. */
KX_URLDB_API uint16_t KxDatabaseCheckIPAddress(const struct KxCEIPAddress_* address);

/* Site records of the older layout, looked up by address first. Resources
 * are a 2-byte type and a compact body length. The readers return 0 or an
 * error code (44 read, 46 increment, 47 seek, 37 category list), the
 * searches 1 found, 0 not found, -1 failure. No lock is taken: the caller
 * holds the database's read lock, one thread uses a handle at a time. */
extern KX_URLDB_API uint32_t MIN_INDEXING_HOST_COUNT;     /* 50 */
extern KX_URLDB_API uint32_t MIN_INDEXING_FILENAME_COUNT; /* 50 */
KX_URLDB_API int KxDatabaseReadResourceInfo(struct KxFilePointer_* pointer, uint16_t* type, uint32_t* size);
KX_URLDB_API int KxDatabaseSkipAttributes(struct KxFilePointer_* pointer);
KX_URLDB_API int KxDatabaseSkipCategoryList(struct KxFilePointer_* pointer);
KX_URLDB_API int KxDatabaseReadCategoryList(struct KxDatabase_* database, struct KxFilePointer_* pointer,
                                            struct KxCategoryEx_t* categories, uint32_t capacity, uint32_t* count);
KX_URLDB_API int KxDatabaseSkipIPs(struct KxDatabase_* database, struct KxFilePointer_* pointer);
KX_URLDB_API int KxDatabaseFindHostname(struct KxDatabase_* database, struct KxUrl6_* url,
                                        struct KxFilePointer_* pointer, struct KxSiteIndex_* siteIndex);
KX_URLDB_API int KxDatabaseBinarySearchForHostname(struct KxDatabase_* database, struct KxUrl6_* url,
                                                   struct KxFilePointer_* pointer, struct KxSiteIndex_* siteIndex);
KX_URLDB_API int KxDatabaseFindFilename(struct KxDatabase_* database, struct KxUrl6_* url,
                                        struct KxFilePointer_* pointer, uint32_t minIndexingCount);
/* The categories of the URL's host (and path) in its address's record;
 * else, when asked, of the regular expressions; else 152 for the zero
 * address or 153, with reason 0. The URL record is not changed. */
KX_URLDB_API int KxDatabaseLookupExplicit(struct KxDatabaseHandle_* handle, struct KxUrl6_* url,
                                          struct KxCategoryEx_t* categories, uint32_t capacity, uint32_t* count,
                                          uint8_t performRegExLookup);
/* The explicit lookup with name resolution (option 4), the embedded-URL
 * override and the second lookup by the URL's own address. */
KX_URLDB_API int KxDatabaseV6LookupNoLock(struct KxDatabaseHandle_* handle, struct KxDatabaseDataParams_* params,
                                          uint32_t lookupType);

/* Queries. Handle queries serialise on the handle and read under the
 * database's master lock; 1 when the handle has no database. GetInfo and
 * GetInfoEx preload an object that was never loaded (under the read lock:
 * callers must not run two at once on such an object). */
KX_URLDB_API int KxDatabaseGetInfo(struct KxDatabase_* database, uint32_t* version, uint16_t* year, uint16_t* month,
                                   uint16_t* day);
/* layout: 7 or 6 by the file's magic. */
KX_URLDB_API int KxDatabaseGetInfoEx(struct KxDatabase_* database, uint32_t* version, uint32_t* layout,
                                     uint16_t* year, uint16_t* month, uint16_t* day);
/* 78 when the category is unknown (numbers from 1899 up only while a custom
 * database is installed) or has no text in the language; names are cut to
 * their capacities. */
KX_URLDB_API int KxDatabaseGetCategoryInformationEx2(struct KxDatabaseHandle_* handle, uint16_t category,
                                                     int32_t languageID, uint16_t* parentCategory, char* name,
                                                     uint32_t nameLength, char* description,
                                                     uint32_t descriptionLength, uint16_t* reputationLevel,
                                                     uint16_t* severityLevel, uint16_t* hierarchy,
                                                     uint8_t* isSecurityCategory, int32_t* initialDisposition);
KX_URLDB_API int KxDatabaseGetCategoryInformationEx(struct KxDatabaseHandle_* handle, uint16_t category,
                                                    int32_t languageID, uint16_t* parentCategory, char* name,
                                                    uint32_t nameLength, char* description,
                                                    uint32_t descriptionLength, uint16_t* reputationLevel,
                                                    uint16_t* severityLevel, uint16_t* hierarchy,
                                                    int32_t* initialDisposition);
KX_URLDB_API int KxDatabaseGetCategoryInformation(struct KxDatabaseHandle_* handle, uint16_t category,
                                                  int32_t languageID, uint16_t* parentCategory, char* name,
                                                  uint32_t nameLength, char* description, uint32_t descriptionLength,
                                                  int32_t* initialDisposition);
/* The database's categories in order, then the custom database's, up to
 * the capacity. */
KX_URLDB_API int KxDatabaseGetCategoryList(struct KxDatabaseHandle_* handle, uint16_t* categories,
                                           uint16_t maxCategories, uint16_t* count);
KX_URLDB_API int KxDatabaseSafeSearchGetIdCount(struct KxDatabaseHandle_* handle, uint32_t* count);
KX_URLDB_API int KxDatabaseSafeSearchGetIdList(struct KxDatabaseHandle_* handle, uint16_t* ids,
                                               int32_t maxSafeSearchIds, int32_t* count);
KX_URLDB_API int KxDatabaseSafeSearchGetName(struct KxDatabaseHandle_* handle, uint16_t safeSearchId,
                                             uint16_t languageId, char* name, int32_t maxNameBytes,
                                             int32_t* nameLength);
KX_URLDB_API int KxDatabaseSafeSearchGetElement(struct KxDatabaseHandle_* handle, uint16_t safeSearchId, char* key,
                                                int32_t maxKeyBytes, int32_t* keyLength, char* value,
                                                int32_t maxValueBytes, int32_t* valueLength);
/* 0 and 0 without an update. */
KX_URLDB_API int KxDatabaseGetRTUVersion(struct KxDatabaseHandle_* handle, uint32_t* version, uint32_t* sequence);
KX_URLDB_API int KxDatabaseGetRTUFileVersion(struct KxDatabase_* database, const char* rtuFilename,
                                             uint32_t* version, uint32_t* sequence);
KX_URLDB_API int KxDatabaseGetCustomDbID(struct KxDatabaseHandle_* handle, uint32_t* version);
KX_URLDB_API int KxDatabaseGetCustomDbFileID(struct KxDatabaseHandle_* handle, const char* cdbFilename,
                                             uint32_t* version);
/* Writes the category, protocol-category and risk-class log data files;
 * 39 without risk classes and 38 without protocol categories (nothing is
 * written then). */
KX_URLDB_API int KxDatabaseSaveXmlConfiguration(struct KxDatabaseHandle_* handle, const char* categoryListFilename,
                                                const char* protocolDataFilename, const char* riskClassFilename);

/* lookup3 hashes (host byte order) and the string hash built on them. */
KX_URLDB_API uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval);
KX_URLDB_API void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb);
KX_URLDB_API void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb);
KX_URLDB_API uint32_t hashbig(const void* key, size_t length, uint32_t initval);
KX_URLDB_API uint32_t KxStringBobHash(const void* key, size_t length);

#ifdef __cplusplus
}
#endif

#endif
