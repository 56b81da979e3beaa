/*
 * Gives the named policy objects their shared behaviour: archiving and registry storage of Name
 * and Description, a membership test that never matches, and a description that is the stored
 * text.
 */
#include "access/filter_component.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CFilterComponent, CLockableObject, 1)

void CFilterComponent::Serialize(CArchive& ar) {
  CLockableObject::Serialize(ar);
  // Storing and loading keep the same order, the lockable base's fields and then Name and
  // Description; CGroup calls this first and appends its members.
  if (ar.IsStoring()) {
    ar << Name << Description;
  } else {
    ar >> Name >> Description;
  }
}

BOOL CFilterComponent::Includes(const std::string& name) { return FALSE; }

std::string CFilterComponent::Describe() { return Description; }

void CFilterComponent::SaveToRegistry(const std::string& keyPath) {
  RegSetString(keyPath.c_str(), "Name", Name.c_str());
  RegSetString(keyPath.c_str(), "Description", Description.c_str());
}

void CFilterComponent::LoadFromRegistry(const std::string& keyPath) {
  Name = RegGetString(keyPath.c_str(), "Name", "");
  Description = RegGetString(keyPath.c_str(), "Description", "");
}
