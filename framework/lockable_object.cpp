#include "framework/lockable_object.h"

#include <stdexcept>

#include "framework/archive.h"

CRecursiveMutex::CRecursiveMutex() : m_hMutex(CreateMutex(FALSE, nullptr)) {
  if (m_hMutex == nullptr) throw std::runtime_error("could not create the mutex of a lockable object");
}

CRecursiveMutex::~CRecursiveMutex() { CloseHandle(m_hMutex); }

void CRecursiveMutex::Lock(DWORD) {
  // An owner that ended without unlocking hands the mutex on as abandoned: it is ours all the same.
  WaitForSingleObject(m_hMutex, INFINITE);
}

void CRecursiveMutex::Unlock() { ReleaseMutex(m_hMutex); }

IMPLEMENT_SERIAL(CLockableObject, CObject, 1)

void CLockableObject::Serialize(CArchive& ar) { CObject::Serialize(ar); }
