/*
 * Edits and prints X.509 names; GetOneLine runs Print into a memory stream and copies the text
 * out.
 */
#include "X509Name.h"

#include <openssl/x509.h>

#include "BIOMemStream.h"
#include "ErrorStackCleanup.h"

void kstr::Delete<kstr::Crypto::X509Name>::operator()(kstr::Crypto::X509Name* p) const {
  X509_NAME_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

void X509Name::AddEntry(const X509NameEntry& entry, int loc, int set) {
  ErrorStackCleanup cleanup;
  Test(X509_NAME_add_entry(Ptr(), entry.Ptr(), loc, set));
}

void X509Name::AddEntryByNID(int nid, int type, const void* bytes, int len, int loc, int set) {
  ErrorStackCleanup cleanup;
  Test(X509_NAME_add_entry_by_NID(Ptr(), nid, type, static_cast<const unsigned char*>(bytes), len,
                                  loc, set));
}

void X509Name::Print(const BIOStream& str, int indent, unsigned long flags) const {
  ErrorStackCleanup cleanup;
  // With flags other than XN_FLAG_COMPAT the result is a character count, so an empty name gives 0
  // and only a negative value means failure.
  if (X509_NAME_print_ex(str.Ptr(), Ptr(), indent, flags) < 0) Exception::ThrowFromLastError();
}

std::string X509Name::GetOneLine() const {
  owning_ptr<BIOMemStream> bio = BIOMemStream::Create();
  Print(*bio, 0, XN_FLAG_ONELINE);
  const BIOMemStream::Range range = bio->GetRange();
  // The range points into the stream's memory, so the text is copied before bio is destroyed on
  // return.
  return std::string(range.first, range.second);
}

}  // namespace Crypto
}  // namespace kstr
