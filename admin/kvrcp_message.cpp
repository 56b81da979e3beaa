/*
 * Reads or writes the code and the three texts in one fixed order, the same for both directions.
 */
#include "admin/kvrcp_message.h"

#include "framework/archive.h"

IMPLEMENT_SERIAL(CKVRCPMessage, CObject, 1)

void CKVRCPMessage::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Code << Text1 << Text2 << Text3;
  } else {
    ar >> Code >> Text1 >> Text2 >> Text3;
  }
}
