// The object base of the class library and its class records: every configuration object is a
// CObject whose CRuntimeClass gives its name, its schema, its base class and a function that
// creates an empty object of it, so that an object stream can re-create objects by class name.
//
// Declaring a class:
//   class CUser : public CFilterComponent {
//     DECLARE_SERIAL(CUser)
//     ...
//   };
//   IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)      // in user.cpp
// DECLARE_DYNAMIC / IMPLEMENT_DYNAMIC give a class record without schema or creation function,
// for classes that are CObjects but are never written to a stream.
//
// How classes get into the registry, and why it is done this way:
//   The class record itself is constant data (constant-initialised, so it is complete even
//   while other files are still being initialised). IMPLEMENT_SERIAL also places a small
//   registrar object beside it that enters the record into the registry by name during static
//   initialisation. That registrar runs only when the linker keeps its object file, and a linker
//   drops an object file of a static library that nothing references -- which is exactly the
//   case of a class that is only ever created by name from a stream. So every library that
//   defines classes created by name also offers one function that names them all, e.g.
//       void RegisterAccessClasses() {
//         RegisterSerialClasses({RUNTIME_CLASS(CUser), RUNTIME_CLASS(CGroup), ...});
//       }
//   and the program (and any test that reads such streams) calls it at start. Naming a record
//   there references it, which keeps its object file, and enters it (again: registering the
//   same record twice is harmless). Two different records under one name are a programming
//   error and stop the program at start with a message naming the class.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/win_types.h"

class CArchive;
class CObject;

// The schema of a class that can be named in a stream but never written (DECLARE_DYNAMIC).
constexpr UINT kNoSchema = 0xFFFF;

// A class's record: name, schema, base class and the function that creates an empty object.
// An aggregate of constant data, so that records can be constant-initialised.
struct CRuntimeClass {
  const char* m_lpszClassName;
  UINT m_wSchema;
  CObject* (*m_pfnCreateObject)();  // nullptr when objects cannot be created by name
  const CRuntimeClass* m_pBaseClass;

  // A new, empty object of this class; nullptr when the class has no creation function.
  // Exhausted memory throws std::bad_alloc.
  CObject* CreateObject() const;
  // TRUE when this class is pBaseClass or derives from it.
  BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;

  // The registered class of that exact (case-sensitive) name, or nullptr.
  static const CRuntimeClass* FromName(const std::string& className);
};

// Enters the records into the registry of classes by name (see the top of this file).
void RegisterSerialClasses(std::initializer_list<const CRuntimeClass*> classes);

// Enters one record at static initialisation; placed by IMPLEMENT_SERIAL.
struct CRuntimeClassRegistrar {
  explicit CRuntimeClassRegistrar(const CRuntimeClass* pClass);
};

// The base of every object that has a class record. Copying is left to the derived classes.
class CObject {
 public:
  virtual ~CObject() = default;

  virtual const CRuntimeClass* GetRuntimeClass() const;
  // Writes or reads the object's own fields; the base has none.
  virtual void Serialize(CArchive& ar);

  // TRUE when the object's class is pClass or derives from it.
  BOOL IsKindOf(const CRuntimeClass* pClass) const;
  BOOL IsSerializable() const { return GetRuntimeClass()->m_wSchema != kNoSchema; }

  static const CRuntimeClass classCObject;
  static const CRuntimeClass* ThisClass() { return &classCObject; }

 protected:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// Both leave the access at private, as at the start of a class body: put them first.
#define DECLARE_DYNAMIC(class_name)                                       \
 public:                                                                  \
  static const CRuntimeClass class##class_name;                           \
  static const CRuntimeClass* ThisClass() { return &class##class_name; }  \
  const CRuntimeClass* GetRuntimeClass() const override;                  \
                                                                          \
 private:

#define DECLARE_SERIAL(class_name)                                        \
 public:                                                                  \
  static const CRuntimeClass class##class_name;                           \
  static const CRuntimeClass* ThisClass() { return &class##class_name; }  \
  const CRuntimeClass* GetRuntimeClass() const override;                  \
  static CObject* CreateObject();                                         \
                                                                          \
 private:

#define IMPLEMENT_RUNTIME_CLASS_(class_name, base_class_name, schema, creator) \
  constinit const CRuntimeClass class_name::class##class_name = {             \
      #class_name, schema, creator, RUNTIME_CLASS(base_class_name)};          \
  const CRuntimeClass* class_name::GetRuntimeClass() const {                  \
    return RUNTIME_CLASS(class_name);                                         \
  }

// A class record without schema or creation function; also for abstract classes.
#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
  IMPLEMENT_RUNTIME_CLASS_(class_name, base_class_name, kNoSchema, nullptr)

#define IMPLEMENT_SERIAL(class_name, base_class_name, schema)                              \
  CObject* class_name::CreateObject() { return new class_name; }                           \
  IMPLEMENT_RUNTIME_CLASS_(class_name, base_class_name, schema, &class_name::CreateObject) \
  static const CRuntimeClassRegistrar s_registrar##class_name(RUNTIME_CLASS(class_name));
