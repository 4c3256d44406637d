// Test support: a lookup handle over a database file, assembled from the
// database object's and the handle's records the way binding a handle sets
// them up (per-handle data on the heap, data file open for reading, its
// control block over the file data's page cache, a file pointer through it).
// Needs an initialised engine (its page-cache parameters).
#ifndef KXTESTDATABASEHANDLE_H
#define KXTESTDATABASEHANDLE_H

#include <gtest/gtest.h>

#include <string>

#include "KxDatabase.h"
#include "KxDatabaseData.h"
#include "KxDatabaseHandle.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"

namespace kxurldbtest {

class TestDatabaseHandle {
 public:
  // Opens `path` (plain, not enciphered): magic, information section and
  // function-table row. Ok() tells whether every step succeeded.
  explicit TestDatabaseHandle(const std::string& path) {
    m_database.m_shared = &m_shared;
    m_database.m_state = KX_DATABASE_STATE_LOADED;
    m_handle.m_database = &m_database;
    m_handle.m_handle = &m_perHandle;
    m_perHandle.m_isValid = KX_DBH_VALID;
    m_perHandle.m_database = &m_shared;
    KxDatabaseData* data = &m_shared.m_data;
    if (KxDatabaseDataInit(data, path.c_str()) == nullptr) return;
    m_dataMade = true;
    data->m_isEncrypted = 0;
    KxFileHandleCreate(&m_perHandle.m_dbFile);
    if (KxFileHandleInit(&m_perHandle.m_dbFile, 0, 0) == nullptr) return;
    m_fileMade = true;
    KxFileHandle* file = &m_perHandle.m_dbFile;
    if (file->m_vt.m_Open(file->m_filePtr, path.c_str(), "rb") != 0) return;
    if (KxDatabaseDataReadMagicNumber(file, &data->m_magic) != 0) return;
    if (KxDatabaseDataGetInfo(data, file, &data->m_version, nullptr, nullptr, nullptr) != 0) return;
    if (KxDatabaseDataSetupFunctionPointers(data) != 0) return;
    uintptr_t id = data->m_checksum != 0 ? data->m_checksum : reinterpret_cast<uintptr_t>(&m_database);
    KxFileBufferCBInit(&m_perHandle.m_dbFileCB, data->m_dbBufferManager, id, file);
    m_handle.m_pointer = KxFilePointerInit(file, 1, &m_perHandle.m_dbFileCB);
    m_ok = m_handle.m_pointer != nullptr;
  }
  ~TestDatabaseHandle() {
    KxFilePointerDestroy(m_handle.m_pointer);
    KxFileBufferCB* cb = &m_perHandle.m_dbFileCB;
    if (cb->m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(cb, cb->m_buffer);
    if (m_fileMade) KxFileHandleDestroy(&m_perHandle.m_dbFile);
    if (m_dataMade) KxDatabaseDataDestroy(&m_shared.m_data);
  }
  TestDatabaseHandle(const TestDatabaseHandle&) = delete;
  TestDatabaseHandle& operator=(const TestDatabaseHandle&) = delete;

  bool Ok() const { return m_ok; }
  KxDatabaseHandle* Handle() { return &m_handle; }
  KxDatabase* Database() { return &m_database; }
  KxDatabaseShared* Shared() { return &m_shared; }
  KxDatabaseData* Data() { return &m_shared.m_data; }
  KxFileHandle* File() { return &m_perHandle.m_dbFile; }

 private:
  KxDatabase m_database{};
  KxDatabaseShared m_shared{};
  KxDatabaseHandle m_handle{};
  KxDatabaseHandleShared m_perHandle{};
  bool m_dataMade = false;
  bool m_fileMade = false;
  bool m_ok = false;
};

}  // namespace kxurldbtest

#endif
