#ifndef KXDBDATABASEFIELD_H
#define KXDBDATABASEFIELD_H

#include <cstddef>

class KxEncryptedInputFile;

// Typed readers of the database's fields. Read returns the bytes consumed;
// a value the stream cannot deliver whole throws cKXException (source
// "KxDBDatabaseField::Read()", number 0, empty debug message):
//   unsigned char   1 byte             "Couldn't read one byte."
//   unsigned short  big-endian u16     "Couldn't read a short value."
//   unsigned int    big-endian u32     "Couldn't read a long value."
//   unsigned char*  m_actualSize bytes into the SetValue buffer
//                                      "Couldn't read raw data." (also when
//                                      the size exceeds the bytes left)
template <typename T>
class KxDBDatabaseField {
 public:
  size_t Read(KxEncryptedInputFile& input);
  T GetValue() const { return m_field; }
  void SetValue(T value) { m_field = value; }
  void SetSize(size_t size) { m_actualSize = size; }

  T m_field{};
  size_t m_actualSize = 0;
};

template <>
size_t KxDBDatabaseField<unsigned char>::Read(KxEncryptedInputFile& input);
template <>
size_t KxDBDatabaseField<unsigned short>::Read(KxEncryptedInputFile& input);
template <>
size_t KxDBDatabaseField<unsigned int>::Read(KxEncryptedInputFile& input);
template <>
size_t KxDBDatabaseField<unsigned char*>::Read(KxEncryptedInputFile& input);

typedef KxDBDatabaseField<unsigned char> KxDBByteFieldType;
typedef KxDBDatabaseField<unsigned short> KxDBShortFieldType;
typedef KxDBDatabaseField<unsigned int> KxDBLongFieldType;

// The compact value: one byte below 0x80 is the value; a byte with the top
// bit set is followed by the value as a big-endian u32. Read returns 1 or 5.
template <typename Large, typename Small>
class KxDBDatabaseExtValue;

template <>
class KxDBDatabaseExtValue<unsigned int, unsigned char> {
 public:
  size_t Read(KxEncryptedInputFile& input);
  unsigned int GetValue() const { return m_large.GetValue(); }

  KxDBDatabaseField<unsigned char> m_small;
  KxDBDatabaseField<unsigned int> m_large;
  unsigned char m_mask = 0x80;
};

#endif
