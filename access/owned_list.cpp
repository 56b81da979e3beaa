/*
 * Shared steps for lists whose holder owns the elements: each takes the list's lock only while
 * touching the list, and elements taken out are deleted after the lock is released.
 */
#include "access/owned_list.h"

#include "framework/archive.h"

BOOL AddOwnedOnce(CLockableList& list, CObject* pObject) {
  if (pObject == nullptr) return FALSE;
  CLockGuard<CLockableList> guard(list);
  // Refusing a pointer that is already listed keeps it there once, so a delete pass frees it once;
  // a refused object stays with the caller.
  if (list.Contains(pObject)) return FALSE;
  list.AddTail(pObject);
  return TRUE;
}

void ReplaceOwned(CLockableList& list, std::list<CObject*>& objects) {
  std::list<CObject*> replaced;
  {
    CLockGuard<CLockableList> guard(list);
    for (CObject* pObject : list) replaced.push_back(pObject);
    list.RemoveAll();
    for (CObject* pObject : objects) list.AddTail(pObject);
  }
  objects.clear();
  for (CObject* pObject : replaced) delete pObject;
}

void DeleteOwned(CLockableList& list) {
  std::list<CObject*> none;
  ReplaceOwned(list, none);
}

void SerializeOwned(CArchive& ar, CLockableList& list) {
  list.Serialize(ar);
  const std::string error = list.GetSerializeError();
  // The list reports a failed load as text, not by throwing; an empty text means success.
  if (!error.empty()) throw CArchiveException(CArchiveException::generic, error);
}
