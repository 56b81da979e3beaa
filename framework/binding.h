// CBinding: one listener of a service on one interface (a service whose BindingOption is 2 has
// one per chosen interface). Its interface's name is its key in the service's Bindings.
//
// Serialized form: BindingState (DWORD), then the interface's fields. Registry form: the
// interface's values under the binding's key.
#pragma once

#include <string>

#include "framework/interface.h"
#include "framework/serializable.h"
#include "net/r4_socket.h"

// BindingState values.
constexpr DWORD BINDING_LISTENING = 0;
constexpr DWORD BINDING_NOT_LISTENING = 1;  // not opened yet, or stopped
constexpr DWORD BINDING_FAILED = 2;         // the last attempt to listen failed

class CBinding : public CObject {
  DECLARE_SERIAL(CBinding)

 public:
  // Not listening, on a type-1 interface with no name.
  CBinding() = default;
  CBinding(DWORD interfaceType, const std::string& interfaceName);
  // Closes the listener when it holds a socket.
  ~CBinding() override;
  CBinding(const CBinding&) = delete;
  CBinding& operator=(const CBinding&) = delete;

  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& keyPath) const { BindingInterface.SaveToRegistry(keyPath); }
  void LoadFromRegistry(const std::string& keyPath) { BindingInterface.LoadFromRegistry(keyPath); }

  R4Socket ListenSocket;
  DWORD BindingState = BINDING_NOT_LISTENING;
  CInterface BindingInterface;
};
