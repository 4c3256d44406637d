/*
 * Reads a stored count, then seeks back to its start so that the raised value overwrites it in
 * place.
 */
#include "LoadCountingStorable.h"

bool LoadCountingStorable::Write(KxDSFile& file) const { return file.Write(static_cast<KxDSFile::UINT32>(m_tCount)); }

bool LoadCountingStorable::Read(KxDSFile& file) {
  const ssize_t position = file.Tell();
  KxDSFile::UINT32 count = 0;
  if (!file.Read(count)) return false;
  m_tCount = count + 1;
  if (!file.SeekDSFile(position)) return false;
  return Write(file);
}
