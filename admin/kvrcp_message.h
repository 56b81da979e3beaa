// CKVRCPMessage: the administration message that carries every console request, every reply of
// the engine and every notification. The code says which (AdminCommand, AdminReply or a
// notification code); the three texts are its arguments, empty where a code has none. Numbers
// that travel in a text are decimal.
//
// Serialized form: Code (WORD), Text1, Text2, Text3 (texts). A message with three empty texts
// is 5 bytes.
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

// The engine's replies to a request.
enum AdminReply : WORD {
  kReplyAccepted = 1,      // carried out now
  kReplyRefused = 2,       // refused by the rights test
  kReplyDone = 3,
  kReplyFailed = 4,        // failed inside the engine; Text1 "Internal server error"
  kReplyLoggedIn = 5,
  kReplyMessageBox = 90,   // Text1 title, Text2 text
  kReplyMustChangePassword = 120,  // only command 120 is taken until reply 5
};

class CKVRCPMessage : public CObject {
  DECLARE_SERIAL(CKVRCPMessage)

 public:
  CKVRCPMessage() = default;
  CKVRCPMessage(WORD code, std::string text1, std::string text2 = "", std::string text3 = "")
      : Code(code), Text1(std::move(text1)), Text2(std::move(text2)), Text3(std::move(text3)) {}

  void Serialize(CArchive& ar) override;

  WORD Code = 0;
  std::string Text1;
  std::string Text2;
  std::string Text3;
};
