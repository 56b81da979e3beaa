// Lists of objects that their holder owns (criteria of a filter, filters of a collection,
// recipients of a right): the few operations they all share, each under the list's lock.
#pragma once

#include <list>

#include "framework/lockable_list.h"

// Appends the object, which the list's holder then owns, unless that very object is listed
// already (so that it is never deleted twice); TRUE when it was appended.
BOOL AddOwnedOnce(CLockableList& list, CObject* pObject);
// Puts the objects in place of the list's elements, in order, and deletes the ones replaced.
// `objects` is left empty.
void ReplaceOwned(CLockableList& list, std::list<CObject*>& objects);
// Deletes every element and empties the list.
void DeleteOwned(CLockableList& list);
// The list's serialized form; a load that fails leaves the list as it was and throws the
// archive exception that says why.
void SerializeOwned(CArchive& ar, CLockableList& list);
