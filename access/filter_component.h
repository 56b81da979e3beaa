// CFilterComponent: the common base of the named policy objects (users, groups, time slices,
// time filters, request criteria, request filters, dial-up profiles). Each has a name, a
// description, a membership test and a description text, saves and loads itself under a key
// path that its owner passes (a subkey of the product key) and serializes itself for consoles.
#pragma once

#include <string>

#include "framework/lockable_object.h"

class CFilterComponent : public CLockableObject {
  DECLARE_SERIAL(CFilterComponent)

 public:
  CFilterComponent() = default;
  ~CFilterComponent() override = default;

  // Name, then Description, as texts.
  void Serialize(CArchive& ar) override;

  // Whether the named account belongs to this component; FALSE in the base.
  virtual BOOL Includes(const std::string& name);
  // The description text; the base answers Description as stored.
  virtual std::string Describe();
  // String values "Name" and "Description" under the subkey keyPath of the product key.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Reads "Name" and "Description", each defaulting to an empty text.
  virtual void LoadFromRegistry(const std::string& keyPath);

  std::string Name;
  std::string Description;
};
