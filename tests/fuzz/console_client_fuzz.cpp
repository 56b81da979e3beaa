// Fuzzes what the console client reads from an engine: the frames of a connection's bytes, each
// payload read as a console message and as the record that a notification's code carries (the
// engine's own classes, chosen by the first byte), as a tagged service, and as the interface
// list that comes with the services.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "admin/console_frame.h"
#include "admin/kvrcp_message.h"
#include "console/console_client.h"
#include "engine/engine_classes.h"
#include "tests/fuzz/console_fuzz_setup.h"
#include "framework/serializable.h"

namespace {

// The codes whose records the client decodes.
constexpr WORD kCodes[] = {11, 22, 25, 42, 51, 62, 71, 131, 151, 161, 171};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = (RegisterEngineClasses(), true);
  (void)prepared;
  if (size == 0) return 0;
  const WORD code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  size_t at = 1;
  const FrameByteSource source = FuzzBytesSource(data, size, at);
  std::vector<BYTE> payload;
  while (ReadConsoleFrame(source, payload) == FrameRead::kComplete) {
    CKVRCPMessage message;
    try {
      LoadPlainPayload(payload, message);
    } catch (const std::exception&) {
    }
    ConsoleNotification notification;
    notification.code = code;
    notification.objects.push_back(payload);
    const size_t records = code == 42 ? kRightTypeCount : code == 51 ? 2 : 1;
    for (size_t index = 0; index < records; ++index) {
      const CRuntimeClass* pClass = ConsoleNotificationClass(code, index);
      std::unique_ptr<CObject> pObject(pClass->CreateObject());
      notification.Load(0, *pObject);
    }
    notification.LoadService();
    // The interface list of command 30, which owns what a load creates.
    CConsoleInterfaceMap interfaces;
    try {
      LoadPlainPayload(payload, interfaces);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
