/*
 * Closes a binding's listen socket when it is destroyed and moves its state through the object
 * stream, BindingState first.
 */
#include "framework/binding.h"

#include "framework/archive.h"

IMPLEMENT_SERIAL(CBinding, CObject, 1)

CBinding::CBinding(DWORD interfaceType, const std::string& interfaceName)
    : BindingInterface(interfaceType, interfaceName) {}

CBinding::~CBinding() {
  if (ListenSocket.SocketHandle == INVALID_SOCKET) return;
  try {
    ListenSocket.Close(FALSE);
  } catch (R4SocketException* e) {
    // A socket exception from closing is handed over here rather than leaving the destructor.
    TakeSocketException(e);
  }
}

void CBinding::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << BindingState;
  } else {
    ar >> BindingState;
  }
  BindingInterface.Serialize(ar);
}
