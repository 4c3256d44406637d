/*
 * Guards data with a lock file on disk, backed by a kernel lock that vanishes when its holder
 * dies. KxFileMutexLock loops until it creates the file, takes over one left by dead holders, or,
 * for a reader, joins the readers counted in it. The helpers work on the descriptor in m_file;
 * success moves it to m_holdFile, which keeps the kernel lock until KxFileMutexUnlock closes it.
 * Unlocking lowers the reader count through a second descriptor, and the last holder removes the
 * file.
 */
#include "KxFileMutex.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* An open-file-description lock on the whole file; never blocks. */
static int KxFileMutexKernelLock(int fd, short type) {
  /* Zero in l_start and l_len covers the whole file however it grows, and F_OFD_SETLK demands an
     l_pid of 0. The lock belongs to the open description, so two objects in one process exclude
     each other and closing another descriptor of the file does not drop it. */
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

static void KxFileMutexCloseFile(KxFileMutex* mutex) {
  if (mutex->m_file >= 0) close(mutex->m_file);
  mutex->m_file = -1;
}

KxFileMutex* KxFileMutexInit(const char* fileName, KxFileMutexType type) {
  if (fileName == NULL) {
    KX_TRACE_ERROR("KxFileMutexInit: Null pointer passed for mutex file name.");
    return NULL;
  }
  if ((unsigned)type >= KX_FMTX_MAX) {
    KX_TRACE_ERROR("KxFileMutexInit: Invalid mutex type.");
    return NULL;
  }
  KxFileMutex* mutex = (KxFileMutex*)KxCallocHeapO(1, sizeof(KxFileMutex));
  if (mutex == NULL) {
    KX_TRACE_ERROR("KxFileMutexInit: KxMallocHeap failed to allocate memory for KxFileMutex structure.");
    return NULL;
  }
  mutex->m_filename = KxStrDupHeap(fileName);
  if (mutex->m_filename == NULL) {
    KX_TRACE_ERROR("KxFileMutexInit: Failed to allocate memory for mutex file name.");
    KxFreeHeapO(mutex);
    return NULL;
  }
  mutex->m_type = type;
  /* The zeroed structure would name descriptor 0, which is a real one, so both fields must become
     -1 before anything closes them. */
  mutex->m_file = -1;
  mutex->m_holdFile = -1;
  return mutex;
}

KxFileMutex* KxFileMutexInitEx(KxDatabaseData* fileData, const char* fileName, KxFileMutexType type) {
  if (fileName == NULL) {
    KX_TRACE_ERROR("KxFileMutexInitEx: Null pointer passed for mutex file name.");
    return NULL;
  }
  if (fileData == NULL) {
    KX_TRACE_ERROR("KxFileMutexInitEx: Null pointer passed for database data.");
    return NULL;
  }
  if ((unsigned)type >= KX_FMTX_MAX) {
    KX_TRACE_ERROR("KxFileMutexInitEx: Invalid mutex type.");
    return NULL;
  }
  return KxFileMutexInit(fileName, type);
}

KX_ERROR_CODE KxFileMutexOpenFile(KxFileMutex* mutex, int create) {
  if (mutex->m_type == KX_FMTX_FLAG) {
    /* O_EXCL makes the existence test and the creation one step, so just one of two contenders
       creates the flag. O_CLOEXEC keeps an executed program from inheriting the kernel lock. */
    int flags = O_RDWR | O_CLOEXEC | O_CREAT | (create == 1 ? O_EXCL : 0);
    mutex->m_file = open(mutex->m_filename, flags, 0600);
    return mutex->m_file >= 0 ? KX_ERROR_SUCCESS : KX_ERROR_FILE_EXISTS;
  }
  mutex->m_file = open(mutex->m_filename, O_RDWR | O_CLOEXEC);
  /* An existing file counts as a failure here yet stays open, because the takeover and the reader
     path go on to use m_file. */
  if (mutex->m_file >= 0) return KX_ERROR_FILE_EXISTS;
  mutex->m_file = open(mutex->m_filename, O_RDWR | O_CLOEXEC | O_CREAT, 0600);
  return mutex->m_file >= 0 ? KX_ERROR_SUCCESS : KX_ERROR_FILE_EXISTS;
}

/* Reads at the descriptor's current position, so the file must be freshly opened or rewound. Bytes
   00 00 01 02 give 258; fewer than four bytes is an error and leaves value untouched. */
KX_ERROR_CODE KxFileMutexReadMutexFileValue(KxFileMutex* mutex, uint32_t* value) {
  uint8_t b[4];
  ssize_t n = read(mutex->m_file, b, sizeof b);
  if (n != (ssize_t)sizeof b) {
    KX_TRACE_ERROR("KxFileMutexReadFileMutexValue: Failed to read mutex file. Error: %d", n < 0 ? errno : 0);
    return KX_ERROR_READ_FILE;
  }
  *value = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileMutexWriteMutexFileValue(KxFileMutex* mutex, uint32_t value) {
  uint8_t b[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
  ssize_t n = write(mutex->m_file, b, sizeof b);
  if (n != (ssize_t)sizeof b) {
    KX_TRACE_ERROR("KxFileMutexWriteMutexFileValue: Failed to write mutex file. Error: %d", n < 0 ? errno : 0);
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* The file exists: when no live holder keeps a kernel lock on it, take it
 * over (truncated, exclusively locked, open in m_file) and answer 1. */
static int KxFileMutexTakeOverStale(KxFileMutex* mutex) {
  if (mutex->m_file < 0) mutex->m_file = open(mutex->m_filename, O_RDWR | O_CLOEXEC);
  if (mutex->m_file < 0) return 0;
  /* A refused lock means a live holder. m_file stays open on this exit so that a reader can look
     at the count. */
  if (KxFileMutexKernelLock(mutex->m_file, F_WRLCK) != 0) return 0;
  if (ftruncate(mutex->m_file, 0) != 0) {
    KxFileMutexCloseFile(mutex);
    return 0;
  }
  KX_TRACE_AUDIT("KxFileMutexLock: Mutex file %s was left by a holder that ended; taking it over.",
                 mutex->m_filename);
  return 1;
}

KX_ERROR_CODE KxFileMutexLock(KxFileMutex* mutex, uint32_t waitSeconds) {
  if (mutex == NULL) {
    KX_TRACE_ERROR("KxFileMutexLock: Null pointer passed for mutex.");
    return KX_ERROR_NULL_POINTER;
  }
  if (mutex->m_filename == NULL) {
    KX_TRACE_ERROR("KxFileMutexLock: Null pointer passed for mutex file name.");
    return KX_ERROR_NULL_POINTER;
  }
  if (mutex->m_locked) return KX_ERROR_SUCCESS;
  const int unlimited = waitSeconds == KX_FMTX_WAIT_FOREVER;
  /* Widened before multiplying, since 4294968 seconds or more would overflow 32 bits of
     milliseconds. */
  uint64_t remaining = unlimited ? 0 : (uint64_t)waitSeconds * 1000u;
  uint32_t value = 0;
  int created = 0;
  for (;;) {
    if (KxFileMutexOpenFile(mutex, 1) == KX_ERROR_SUCCESS) {
      created = 1;
      /* Locked at once so a contender does not take the new file for stale. */
      (void)KxFileMutexKernelLock(mutex->m_file, F_WRLCK);
      break;
    }
    if (KxFileMutexTakeOverStale(mutex)) {
      created = 1;
      break;
    }
    if (mutex->m_type == KX_FMTX_READ && mutex->m_file >= 0) {
      KX_ERROR_CODE rc = KxFileMutexReadMutexFileValue(mutex, &value);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxFileMutexLock: Failed to read mutex file %s value.", mutex->m_filename);
        KxFileMutexCloseFile(mutex);
        return rc;
      }
      /* A value of 0 marks a writer, and the shared kernel lock is refused while another holder
         has it exclusively. Only past both tests does this reader count itself in, turning 2 into
         3. */
      if (value > 0 && KxFileMutexKernelLock(mutex->m_file, F_RDLCK) == 0) {
        value += 1;
        break;
      }
      KX_TRACE_ERROR("KxFileMutexLock: Failed to lock mutex file %s for read. It is locked for write.",
                     mutex->m_filename);
      KxFileMutexCloseFile(mutex);
      return KX_ERROR_FILE_MUTEX_LOCK;
    }
    KxFileMutexCloseFile(mutex);
    /* The time is checked after the attempt, so a wait of 0 tries once and a wait of 5 seconds
       tries 51 times with 50 sleeps. */
    if (!unlimited && remaining == 0) {
      KX_TRACE_ERROR("KxFileMutexLock: Failed to lock mutex. Mutex file %s already exists.", mutex->m_filename);
      return KX_ERROR_FILE_MUTEX_LOCK;
    }
    KxSleep(100);
    if (!unlimited) remaining = remaining > 100 ? remaining - 100 : 0;
  }
  if (created) value = mutex->m_type == KX_FMTX_READ ? 1 : 0;
  if (mutex->m_type != KX_FMTX_FLAG) {
    /* Reading the count moved a joining reader's offset to 4; without the rewind the new count
       would land behind the old one. */
    if (lseek(mutex->m_file, 0, SEEK_SET) != 0 ||
        KxFileMutexWriteMutexFileValue(mutex, value) != KX_ERROR_SUCCESS) {
      if (mutex->m_type == KX_FMTX_READ)
        KX_TRACE_ERROR("KxFileMutexLock: Failed to write mutex file %s value.", mutex->m_filename);
      else
        KX_TRACE_ERROR("KxFileMutexLock: Failed to write mutex file value.");
      KxFileMutexCloseFile(mutex);
      return KX_ERROR_WRITE_FILE;
    }
  }
  /* Readers share the kernel lock (an atomic downgrade for fcntl locks). */
  if (mutex->m_type == KX_FMTX_READ) (void)KxFileMutexKernelLock(mutex->m_file, F_RDLCK);
  /* Out of m_file the descriptor is beyond the reach of KxFileMutexCloseFile, which would drop the
     kernel lock. */
  mutex->m_holdFile = mutex->m_file;
  mutex->m_file = -1;
  mutex->m_locked = 1;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileMutexUnlock(KxFileMutex* mutex) {
  if (mutex == NULL) {
    KX_TRACE_ERROR("KxFileMutexUnlock: Null pointer passed for mutex.");
    return KX_ERROR_NULL_POINTER;
  }
  if (mutex->m_filename == NULL) {
    KX_TRACE_ERROR("KxFileMutexUnlock: Null pointer passed for mutex file name.");
    return KX_ERROR_NULL_POINTER;
  }
  if (!mutex->m_locked) return KX_ERROR_SUCCESS;
  int last = 1;
  /* A failure while updating the count returns with m_locked set and m_holdFile open, so the
     object still holds its lock. */
  if (mutex->m_type == KX_FMTX_READ) {
    mutex->m_file = open(mutex->m_filename, O_RDWR | O_CLOEXEC | O_CREAT, 0600);
    if (mutex->m_file < 0) {
      KX_TRACE_ERROR("KxFileMutexUnlock: Failed to open mutex file %s.", mutex->m_filename);
      return KX_ERROR_OPEN_FILE;
    }
    uint32_t value = 0;
    if (KxFileMutexReadMutexFileValue(mutex, &value) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxFileMutexUnlock: Failed to read mutex file %s value.", mutex->m_filename);
      KxFileMutexCloseFile(mutex);
      return KX_ERROR_READ_FILE;
    }
    if (value > 1) {
      last = 0;
      if (lseek(mutex->m_file, 0, SEEK_SET) != 0 ||
          KxFileMutexWriteMutexFileValue(mutex, value - 1) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxFileMutexUnlock: Failed to write mutex file value.");
        KxFileMutexCloseFile(mutex);
        return KX_ERROR_WRITE_FILE;
      }
    }
    KxFileMutexCloseFile(mutex);
  }
  mutex->m_locked = 0;
  /* The name goes while m_holdFile still has the kernel lock. If that were closed first, a
     contender could take the file over and then have its live lock file deleted here. */
  if (last && unlink(mutex->m_filename) != 0)
    KX_TRACE_ERROR("KxFileMutexUnlock: Failed to remove mutex file %s.", mutex->m_filename);
  if (mutex->m_holdFile >= 0) close(mutex->m_holdFile);
  mutex->m_holdFile = -1;
  return KX_ERROR_SUCCESS;
}

void KxFileMutexDestroy(KxFileMutex* mutex) {
  if (mutex == NULL) return;
  (void)KxFileMutexUnlock(mutex);
  KxFileMutexCloseFile(mutex);
  /* Still open only when the unlock above failed; closing it ends this object's kernel lock. */
  if (mutex->m_holdFile >= 0) close(mutex->m_holdFile);
  KxFreeHeapO(mutex->m_filename);
  KxFreeHeapO(mutex);
}
