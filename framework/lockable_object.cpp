#include "framework/lockable_object.h"

#include "framework/archive.h"

void CRecursiveMutex::Lock(DWORD) { m_mutex.lock(); }

void CRecursiveMutex::Unlock() { m_mutex.unlock(); }

IMPLEMENT_SERIAL(CLockableObject, CObject, 1)

void CLockableObject::Serialize(CArchive& ar) { CObject::Serialize(ar); }
