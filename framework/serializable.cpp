/*
 * Keeps the registry that maps class names to class records, and gives records their creation,
 * ancestry test and lookup by name. Registrars placed by IMPLEMENT_SERIAL and
 * RegisterSerialClasses both feed ClassRegistry::Add, and FromName reads the same map; each access
 * holds the registry's mutex. CObject's own record is the root that ends every base chain.
 */
#include "framework/serializable.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// The classes by name. Filled during static initialisation and by the libraries' registration
// functions at start; read by every stream that creates objects by name.
class ClassRegistry {
 public:
  static ClassRegistry& Instance() {
    // A function-local static is built on first use, so a registrar running during another file's
    // static initialisation never finds it unbuilt.
    static ClassRegistry registry;
    return registry;
  }

  void Add(const CRuntimeClass* pClass) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, inserted] = classes_.emplace(pClass->m_lpszClassName, pClass);
    // Entering the same record again changes nothing; a different record under a name already
    // taken stops the program.
    if (!inserted && it->second != pClass) {
      std::fprintf(stderr, "Two serializable classes are registered as \"%s\"\n",
                   pClass->m_lpszClassName);
      std::abort();
    }
  }

  const CRuntimeClass* Find(const std::string& className) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = classes_.find(className);
    return it == classes_.end() ? nullptr : it->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, const CRuntimeClass*> classes_;
};

}  // namespace

constinit const CRuntimeClass CObject::classCObject = {"CObject", kNoSchema, nullptr, nullptr};

CObject* CRuntimeClass::CreateObject() const {
  return m_pfnCreateObject == nullptr ? nullptr : m_pfnCreateObject();
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
  // Follows base links up to CObject's record, whose base is null; a class two levels below
  // pBaseClass matches on the third step.
  for (const CRuntimeClass* p = this; p != nullptr; p = p->m_pBaseClass) {
    if (p == pBaseClass) return TRUE;
  }
  return FALSE;
}

const CRuntimeClass* CRuntimeClass::FromName(const std::string& className) {
  return ClassRegistry::Instance().Find(className);
}

void RegisterSerialClasses(std::initializer_list<const CRuntimeClass*> classes) {
  for (const CRuntimeClass* pClass : classes) ClassRegistry::Instance().Add(pClass);
}

CRuntimeClassRegistrar::CRuntimeClassRegistrar(const CRuntimeClass* pClass) {
  ClassRegistry::Instance().Add(pClass);
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

void CObject::Serialize(CArchive&) {}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
  return GetRuntimeClass()->IsDerivedFrom(pClass);
}
