// Fuzzes what a console sends before any command looks at it: the frames of a connection's
// bytes, each payload read as a request message, and as a tagged object expected to be a
// service (command 32).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "admin/console_frame.h"
#include "tests/fuzz/console_fuzz_setup.h"
#include "admin/kvrcp_message.h"
#include "framework/service_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareConsoleFuzzing();
  size_t at = 0;
  const FrameByteSource source = FuzzBytesSource(data, size, at);
  std::vector<BYTE> payload;
  while (ReadConsoleFrame(source, payload) == FrameRead::kComplete) {
    CKVRCPMessage request;
    try {
      LoadPlainPayload(payload, request);
    } catch (const std::exception&) {
    }
    try {
      std::unique_ptr<CObject> pService(LoadTaggedPayload(payload, RUNTIME_CLASS(CService)));
      DestroyService(static_cast<CService*>(pService.release()));
    } catch (const std::exception&) {
    }
  }
  return 0;
}
