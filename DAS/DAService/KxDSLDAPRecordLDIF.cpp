// The LDIF text a record writes of its change.
#include "KxBase64Decoder.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"
#include "KxException.h"
#include "KxFile.h"

namespace {

const std::string cstrEOL = "\n";
const std::string cstrEOMM = "-\n";
const std::string cstrEOR = "-\n\n";
const std::string cpcAdd = "add";
const std::string cpcReplace = "replace";
const std::string cpcDelete = "delete";
const std::string cstrModify = "modify";
const std::string cstrModDN = "modrdn";
const std::string cstrNewRDN = "newrdn";
const std::string cstrNewSuperior = "newsuperior";
const std::string cstrDeleteOldRDN = "deleteoldrdn";

// The length of 3 is needed: without it the constructor would stop at the leading NUL and the
// search set would be empty.
bool BreaksLine(const std::string& value) { return value.find_first_of(std::string("\0\n\r", 3)) != std::string::npos; }

}  // namespace

// Turns a KxException from the file into false, so the writers below can chain their calls and
// stop at the first failure.
bool KxDSLDAPRecord::SaveString(KxFile* pFile, const std::string& strString) {
  try {
    if (!strString.empty()) pFile->Write(strString.data(), strString.size());
    return true;
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write string from file " << e.what());
    return false;
  }
}

bool KxDSLDAPRecord::Flush(KxFile* pFile) {
  try {
    pFile->Flush();
    return true;
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write string from file " << e.what());
    return false;
  }
}

bool KxDSLDAPRecord::SaveLDIFString(KxFile* pFile, const std::string& strAttribute, const std::string& strValue,
                                    bool bBase64) {
  if (strAttribute.empty()) return true;
  // A line break inside a plain value would start a line of its own.
  const bool encode = !bBase64 && BreaksLine(strValue);
  // The reference may bind to a temporary, which then lives until the function ends. Example: the
  // value a, LF, b becomes YQpi, and the line for description reads "description:: YQpi".
  const std::string& text = encode ? KxBase64Decoder::encode(strValue, false) : strValue;
  if (!SaveString(pFile, CheckAttributeName(strAttribute)) || !SaveString(pFile, bBase64 || encode ? "::" : ":") ||
      !SaveString(pFile, " ") || !SaveString(pFile, text) || !SaveString(pFile, cstrEOL)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF string");
    return false;
  }
  return true;
}

bool KxDSLDAPRecord::SaveEOMM(KxFile* pFile) {
  if (SaveString(pFile, cstrEOMM)) return true;
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to write EOMM");
  return false;
}

bool KxDSLDAPRecord::SaveEOR(KxFile* pFile) {
  if (SaveString(pFile, cstrEOR)) return true;
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to write EOR");
  return false;
}

// Chooses the change by state and link. eDelete with a previous record of the same GUID is a
// modify; with another GUID it is a delete of the old record and an add of this one. eDelete
// without a link is a delete, and the other states write an add. All three file handles must be
// there, whichever change is written.
bool KxDSLDAPRecord::SaveLDIF(KxDASLDIFStorage* pStorage) const {
  KxFile* add = pStorage->GetFileAdd();
  KxFile* modify = pStorage->GetFileModify();
  KxFile* remove = pStorage->GetFileDelete();
  if (!add || !modify || !remove) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to get LDIF file handle");
    return false;
  }
  bool ok;
  if (m_tState == eDelete && m_pExistingRecord) {
    if (m_pExistingRecord->GUID() == GUID()) {
      ok = SaveLDIFModify(modify) && Flush(modify);
    } else {
      // SetLDIFState cleared the previous record's link, so this call lands in the delete branch
      // and goes no deeper.
      if (!m_pExistingRecord->SaveLDIF(pStorage)) return false;
      ok = SaveLDIFAdd(add) && Flush(add);
    }
  } else if (m_tState == eDelete) {
    ok = SaveLDIFDelete(remove) && Flush(remove);
  } else {
    ok = SaveLDIFAdd(add) && Flush(add);
  }
  if (!ok) DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record");
  return ok;
}

// The DN is a parameter because a modify must name the entry by its old DN, not by the one this
// record holds. Add and delete carry a GUID line as well.
bool KxDSLDAPRecord::SaveLDIFHeader(KxFile* pFile, const LDAPValue& rDN, const std::string& strChangeType) const {
  bool ok = SaveLDIFString(pFile, GetDNAttribute(), rDN.Value(), rDN.IsBase64()) &&
            SaveLDIFString(pFile, GetChangeTypeValue(), strChangeType, false);
  if (ok && strChangeType != cstrModify && strChangeType != cstrModDN)
    ok = SaveLDIFString(pFile, GetGUIDAttribute(), GUID().Value(), GUID().IsBase64());
  if (!ok) DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record header");
  return ok;
}

bool KxDSLDAPRecord::SaveValues(KxFile* pFile, const std::string& strAttribute, const ValueSet_t* pValues) const {
  if (!pValues) return true;
  for (const LDAPValue& value : *pValues) {
    if (!SaveLDIFString(pFile, strAttribute, value.Value(), value.IsBase64())) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record value ");
      return false;
    }
  }
  return true;
}

bool KxDSLDAPRecord::SaveLDIFAdd(KxFile* pFile) const {
  if (!SaveLDIFHeader(pFile, DN(), cpcAdd)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record header for add");
    return false;
  }
  for (const auto& [name, set] : m_tValues) {
    // The header has already written the DN and the GUID, so writing them here would repeat them
    // in the entry.
    if (IsIgnored(name) || name == GetDNAttribute() || name == GetGUIDAttribute()) continue;
    if (!SaveValues(pFile, name, set.get())) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record values");
      return false;
    }
  }
  return SaveString(pFile, cstrEOL);
}

bool KxDSLDAPRecord::SaveLDIFDelete(KxFile* pFile) const {
  if (!SaveLDIFHeader(pFile, DN(), cpcDelete)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record header for delete");
    return false;
  }
  return SaveString(pFile, cstrEOL);
}

// Writes the attributes that are new or changed against the previous record: replace with the full
// new set if the name existed, add if not. The header waits for the first difference, so an
// unchanged record gets no modify header, and bFirst carries that on to SaveLDIFModifyCheckThat.
// If sn goes from x to y, the lines are "replace: sn", "sn: y" and "-".
bool KxDSLDAPRecord::SaveLDIFModifyCheckThis(KxFile* pFile, const LDAPValue& rDN, StringSet_t& rPassed,
                                             bool& bFirst) const {
  for (const auto& [name, set] : m_tValues) {
    if (IsIgnored(name)) continue;
    // Noted before the comparison: an unchanged attribute must be known to the next pass too, or
    // it would be written as deleted.
    rPassed.insert(name);
    const ValueSet_t* previous = m_pExistingRecord->Values(name);
    if (previous && ValueSetCompare(*set, *previous)) continue;
    if (bFirst) {
      if (!SaveLDIFHeader(pFile, rDN, cstrModify)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record header for modify");
        return false;
      }
      bFirst = false;
    }
    // SaveLDIFString puts the names at line starts through CheckAttributeName itself. Here the
    // name stands as a value, so the call is made by hand to keep it equal to the value lines.
    if (!SaveLDIFString(pFile, previous ? cpcReplace : cpcAdd, CheckAttributeName(name), false) ||
        !SaveValues(pFile, name, set.get()) || !SaveEOMM(pFile)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF attribute " << name);
      return false;
    }
  }
  return true;
}

// Runs after SaveLDIFModifyCheckThis, whose rPassed it needs: what the previous record has and
// that set lacks is gone. A delete without value lines removes the whole attribute.
bool KxDSLDAPRecord::SaveLDIFModifyCheckThat(KxFile* pFile, const LDAPValue& rDN, StringSet_t& rPassed,
                                             bool& bFirst) const {
  for (const auto& [name, set] : m_pExistingRecord->m_tValues) {
    if (IsIgnored(name) || rPassed.count(name)) continue;
    if (bFirst) {
      if (!SaveLDIFHeader(pFile, rDN, cstrModify)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record header for modify");
        return false;
      }
      bFirst = false;
    }
    if (!SaveLDIFString(pFile, cpcDelete, CheckAttributeName(name), false) || !SaveEOMM(pFile)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF attribute " << name);
      return false;
    }
  }
  return true;
}

// Needs a previous record, which SaveLDIF has checked. Attribute changes come first and under the
// old DN, because the entry keeps that name until the rename written after them.
bool KxDSLDAPRecord::SaveLDIFModify(KxFile* pFile) const {
  LDAPValue headerDN = DN();
  std::string newRDN, newSuperior;
  bool rename = false;
  const KxDSLDAPRecord& previous = *m_pExistingRecord;
  if (headerDN != previous.DN()) {
    headerDN = previous.DN();
    const std::string newDN = DN().Decoded();
    const std::string oldDN = previous.DN().Decoded();
    bool b64 = false;
    const std::string newCN = GetAttributeValue(GetCNAttribute(), b64, false);
    const std::string oldCN = previous.GetAttributeValue(GetCNAttribute(), b64, false);
    const std::size_t newAt = FindCNInDN(newDN, newCN);
    const std::size_t oldAt = FindCNInDN(oldDN, oldCN);
    // The index found is used as that of the separator after the first part: for CN=b,OU=x it is
    // 4, which gives CN=b before it and OU=x after it.
    const std::string newRelative = newAt == std::string::npos ? newDN : newDN.substr(0, newAt);
    const std::string newParent = newAt == std::string::npos ? newDN : newDN.substr(newAt + 1);
    const std::string oldParent = oldAt == std::string::npos ? oldDN : oldDN.substr(oldAt + 1);
    // A changed parent fills both the new name and the new parent; a changed CN alone fills just
    // the name. A DN that differs in neither leaves both empty, and no rename follows.
    if (newParent != oldParent) {
      newRDN = newRelative;
      newSuperior = newParent;
    } else if (newCN != oldCN) {
      newRDN = newRelative;
    }
    // SaveLDIFString writes a value marked as Base64 as it stands, so the parts cut from the
    // decoded DN must be encoded again.
    if (DN().IsBase64()) {
      if (!newRDN.empty()) newRDN = KxBase64Decoder::encode(newRDN, false);
      if (!newSuperior.empty()) newSuperior = KxBase64Decoder::encode(newSuperior, false);
    }
    rename = !newRDN.empty() || !newSuperior.empty();
  }
  StringSet_t passed;
  bool first = true;
  if (!SaveLDIFModifyCheckThis(pFile, headerDN, passed, first)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record data (add/replace)");
    return false;
  }
  if (!SaveLDIFModifyCheckThat(pFile, headerDN, passed, first)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record data (delete)");
    return false;
  }
  if (!rename) return SaveString(pFile, cstrEOL);
  const bool b64 = DN().IsBase64();
  // If first is still true, no attribute differed and no modify entry was begun, so there is none
  // for a blank line to end.
  const bool ok = (first || SaveString(pFile, cstrEOL)) && SaveLDIFHeader(pFile, headerDN, cstrModDN) &&
                  (newRDN.empty() || SaveLDIFString(pFile, cstrNewRDN, newRDN, b64)) &&
                  (newSuperior.empty() || SaveLDIFString(pFile, cstrNewSuperior, newSuperior, b64)) &&
                  SaveLDIFString(pFile, cstrDeleteOldRDN, newSuperior.empty() ? "0" : "1", false) && SaveEOR(pFile);
  if (!ok) DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDIF record data (moddn)");
  return ok;
}
