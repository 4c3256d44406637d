/*
 * Reads typed values from an enciphered input stream into a field object, turning a short read
 * into an exception. The integer readers store the value after the read has succeeded, so a
 * failure leaves the old one in place.
 */
#include "KxDBDatabaseField.h"

#include "KxEncryptedInputFile.h"
#include "cKXException.h"

namespace {

[[noreturn]] void Fail(const char* message) { throw cKXException("KxDBDatabaseField::Read()", message, "", 0); }

}  // namespace

template <>
size_t KxDBDatabaseField<unsigned char>::Read(KxEncryptedInputFile& input) {
  char c;
  if (input.Read(&c, 1) != 1) Fail("Couldn't read one byte.");
  m_field = static_cast<unsigned char>(c);
  return 1;
}

template <>
size_t KxDBDatabaseField<unsigned short>::Read(KxEncryptedInputFile& input) {
  unsigned short v = 0;
  if (input.ReadShort(&v) != 2) Fail("Couldn't read a short value.");
  m_field = v;
  return 2;
}

template <>
size_t KxDBDatabaseField<unsigned int>::Read(KxEncryptedInputFile& input) {
  unsigned int v = 0;
  if (input.ReadLong(&v) != 4) Fail("Couldn't read a long value.");
  m_field = v;
  return 4;
}

template <>
size_t KxDBDatabaseField<unsigned char*>::Read(KxEncryptedInputFile& input) {
  // Checked first, so an oversized request fails before anything is written to the caller's
  // buffer.
  if (m_actualSize > input.BytesLeft()) Fail("Couldn't read raw data.");
  if (m_actualSize == 0) return 0;
  if (input.Read(reinterpret_cast<char*>(m_field), m_actualSize) != static_cast<ssize_t>(m_actualSize)) {
    Fail("Couldn't read raw data.");
  }
  return m_actualSize;
}

size_t KxDBDatabaseExtValue<unsigned int, unsigned char>::Read(KxEncryptedInputFile& input) {
  m_small.Read(input);
  // 05 gives 5 from one byte; 80 00 00 01 2C gives 300 from five, the marker byte's other seven
  // bits being ignored.
  if ((m_small.GetValue() & m_mask) == 0) {
    m_large.SetValue(m_small.GetValue());
    return 1;
  }
  m_large.Read(input);
  return 5;
}
