/*
 * The mutex ignores its time-out argument; CLockableObject serializes exactly as CObject does.
 */
#include "framework/lockable_object.h"

#include "framework/archive.h"

void CRecursiveMutex::Lock(DWORD) { mutex_.lock(); }

void CRecursiveMutex::Unlock() { mutex_.unlock(); }

IMPLEMENT_SERIAL(CLockableObject, CObject, 1)

void CLockableObject::Serialize(CArchive& ar) { CObject::Serialize(ar); }
