// The readable form of a configuration object, for people and scripts: JSON whose keys are the
// registry names the object saves and loads itself under. The object is saved with its own
// registry save into a private in-memory registry (CRegistryScratch), that tree is read out as
// JSON, and JSON goes back the same way through the object's own registry load: one truth,
// no mapping per class.
//
//   { "Name": "WWW Proxy", "PortNumber": 80, "Bindings": { "0": { ... } } }
//
// A subkey is a JSON object; a REG_DWORD value a number (0 to 4294967295); REG_SZ a string;
// REG_MULTI_SZ an array of strings; REG_BINARY a string of hexadecimal digit pairs.
//
// Reading JSON into an object starts from the object as it stands: its own tree is saved, each
// JSON key must name a value or subkey in that tree and carry a value of the type saved there,
// and the tree so changed is loaded back into the object. A key the object does not save, or a
// value of the wrong type or range, refuses the whole JSON with the key named
// ("unknown key \"Ports\\Frist\"", "bad value for \"PortNumber\": a number 0 to 4294967295")
// and leaves the object as it was. So does a change the object does not take: once loaded, the
// object must save the very tree that was loaded ("bad value for \"Type\": the object does not
// take it"). The JSON can change what the object saved; it adds and removes no keys.
//
// In a subkey's object the values come first, in the order the object saved them, then its
// subkeys in that order. Strings are the bytes the object saved, up to the first NUL. The
// scratch registry is the calling thread's for the call: neither direction reads, writes or
// makes the process's registry store. A CLocationArray keeps in its registry load only the
// locations whose user its account test knows: give it one (e.g. the names of GetUsers) to
// change it through JSON.
//
// The classes: CUser, CGroup, CRight, CLocationArray, CGroupMemberDatabase, every CService,
// CDialer, CWWWCache, CScheduler, CHistoryDatabase, CConsumerAdvOpt.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

class CObject;

// Whether the object's class has a readable form.
bool HasConsoleJsonForm(const CObject& object);
// The object's readable form; FALSE (with why) for a class without one.
bool ConsoleObjectToJson(CObject& object, nlohmann::ordered_json& json, std::string& why);
// Applies the JSON to the object (see above); FALSE (with why, naming the key) when refused.
bool ConsoleObjectFromJson(const nlohmann::ordered_json& json, CObject& object, std::string& why);
