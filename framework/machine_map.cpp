#include "framework/machine_map.h"

#include "framework/archive.h"

IMPLEMENT_SERIAL(CMachineMap, CLockableMap, 1)

namespace {

// Marks a walk for the life of the guard, whatever leaves it.
class CWalkGuard {
 public:
  explicit CWalkGuard(BOOL& walking) : walking_(walking), previous_(walking) { walking = TRUE; }
  ~CWalkGuard() { walking_ = previous_; }
  CWalkGuard(const CWalkGuard&) = delete;
  CWalkGuard& operator=(const CWalkGuard&) = delete;

 private:
  BOOL& walking_;
  BOOL previous_;
};

}  // namespace

CMachineMap::CMachineMap() : CLockableMap(RUNTIME_CLASS(CMachine)) {}

void CMachineMap::Add(CMachine* pMachine) {
  CLockGuard<CMachineMap> guard(*this);
  try {
    std::string address;
    {
      CLockGuard<CMachine> machineGuard(*pMachine);
      address = pMachine->m_Address;
      pMachine->owner_ = this;
    }
    SetAt(address, pMachine);
  } catch (...) {
    // The map is unchanged.
  }
}

BOOL CMachineMap::Remove(CMachine* pMachine) {
  CLockGuard<CMachineMap> guard(*this);
  try {
    if (!Holds(pMachine)) return FALSE;
    CLockGuard<CMachine> machineGuard(*pMachine);
    return RemoveKey(pMachine->m_Address);
  } catch (...) {
    return FALSE;
  }
}

CMachine* CMachineMap::Lookup(const std::string& address) {
  CLockGuard<CMachineMap> guard(*this);
  try {
    CObject* pObject = nullptr;
    if (!CLockableMap::Lookup(address, pObject)) return nullptr;
    return static_cast<CMachine*>(pObject);
  } catch (...) {
    return nullptr;
  }
}

BOOL CMachineMap::Holds(CMachine* pMachine) {
  CObject* pObject = nullptr;
  CLockGuard<CMachine> machineGuard(*pMachine);
  return CLockableMap::Lookup(pMachine->m_Address, pObject) && pObject == pMachine;
}

void CMachineMap::DeleteAll() {
  CLockGuard<CMachineMap> guard(*this);
  for (auto& [address, pObject] : *this) {
    try {
      static_cast<CMachine*>(pObject)->RemoveAllSessions();
    } catch (...) {
    }
  }
  DeleteAllMachines();
}

BOOL CMachineMap::DeleteMachine(const std::string& address) {
  CLockGuard<CMachineMap> guard(*this);
  try {
    CObject* pObject = nullptr;
    if (!CLockableMap::Lookup(address, pObject)) return FALSE;
    RemoveKey(address);
    DeleteObject(pObject);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CMachineMap::DeleteAllMachines() {
  CLockGuard<CMachineMap> guard(*this);
  std::vector<CObject*> machines;
  try {
    machines.reserve(GetCount());
  } catch (...) {
    return;
  }
  for (auto& [address, pObject] : *this) machines.push_back(pObject);
  // The map is emptied first, so that nothing a record does while it ends finds it here.
  RemoveAll();
  for (CObject* pObject : machines) {
    try {
      DeleteObject(pObject);
    } catch (...) {
      // One record that fails to end must not keep the others.
    }
  }
}

void CMachineMap::CheckAllSessions() {
  CLockGuard<CMachineMap> guard(*this);
  {
    std::vector<CMachinePin> machines;
    machines.reserve(GetCount());
    for (auto& [address, pObject] : *this) machines.emplace_back(static_cast<CMachine*>(pObject));
    CWalkGuard walking(walking_);
    for (const CMachinePin& pin : machines) {
      CMachine* pMachine = pin.get();
      if (!Holds(pMachine)) continue;  // removed by an earlier record's checks
      try {
        pMachine->CheckSessions();
      } catch (...) {
        if (Holds(pMachine)) {
          RemoveKey(pMachine->m_Address);
          DeleteObject(pMachine);
        }
      }
    }
  }
  if (!walking_) RemoveEmptiedDuringWalk();
}

void CMachineMap::RemoveIfEmpty(CMachine* pMachine) {
  // Most sessions end while their machine still has others; the map is not needed for those.
  // The thread that ends a record's last session sees it empty here, so it is never missed.
  if (pMachine->GetSessionCount() != 0) return;
  CLockGuard<CMachineMap> guard(*this);
  try {
    if (!Holds(pMachine) || pMachine->GetSessionCount() != 0) return;
    if (walking_) {
      emptiedDuringWalk_.emplace_back(pMachine);
      return;
    }
    RemoveKey(pMachine->m_Address);
    DeleteObject(pMachine);
  } catch (...) {
    // The record stays; it goes when its map deletes its records.
  }
}

void CMachineMap::RemoveEmptiedDuringWalk() {
  std::vector<CMachinePin> emptied;
  emptied.swap(emptiedDuringWalk_);
  for (const CMachinePin& pin : emptied) {
    CMachine* pMachine = pin.get();
    try {
      if (!Holds(pMachine) || pMachine->GetSessionCount() != 0) continue;
      RemoveKey(pMachine->m_Address);
      DeleteObject(pMachine);
    } catch (...) {
      // The record stays; it goes when its map deletes its records.
    }
  }
}

void CMachineMap::Serialize(CArchive& ar) {
  CLockGuard<CMachineMap> guard(*this);
  CLockableMap::Serialize(ar);
  if (ar.IsStoring()) return;
  for (auto& [address, pObject] : *this) {
    CMachine* pMachine = static_cast<CMachine*>(pObject);
    CLockGuard<CMachine> machineGuard(*pMachine);
    pMachine->owner_ = this;
  }
}

void CMachineMap::DeleteObject(CObject* pObject) {
  if (CMachine* pMachine = dynamic_cast<CMachine*>(pObject)) {
    pMachine->Destroy();
  } else {
    delete pObject;
  }
}
