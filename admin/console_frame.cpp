/*
 * Turns objects into frame payloads and back, and reads and writes the length-prefixed frames that
 * carry them. Plain payloads hold only an object's own serialized fields and are loaded into an
 * object the caller already has. Tagged payloads hold a class record, so the reader creates the
 * object. FrameOf puts the 4-byte little-endian length in front of a payload, and ReadConsoleFrame
 * reverses that from a byte source. It refuses a length above kMaxConsolePayload before
 * allocating, and grows its buffer only as bytes arrive. FrameReadFailureText maps each read
 * outcome to the text the session logs.
 */
#include "admin/console_frame.h"

#include <algorithm>
#include <new>

#include "access/group_member_database.h"
#include "framework/archive.h"
#include "framework/lockable_list.h"
#include "framework/lockable_map.h"
#include "framework/lockable_string_map.h"

std::vector<BYTE> StorePlainPayload(CObject& object) {
  std::vector<BYTE> payload;
  CArchive ar = CArchive::ForStoring(payload);
  object.Serialize(ar);
  return payload;
}

std::vector<BYTE> StoreTaggedPayload(const CObject& object) {
  std::vector<BYTE> payload;
  CArchive ar = CArchive::ForStoring(payload);
  ar.WriteObject(&object);
  return payload;
}

void LoadPlainPayload(std::span<const BYTE> payload, CObject& object) {
  CArchive ar = CArchive::ForLoading(payload);
  object.Serialize(ar);
}

// Each of the four container classes is tried in turn with dynamic_cast; an object of none of them
// gives the empty text.
std::string KeptLoadError(CObject& object) {
  if (auto* pAccounts = dynamic_cast<CGroupMemberDatabase*>(&object))
    return pAccounts->GetSerializeError();
  if (auto* pMap = dynamic_cast<CLockableMap*>(&object)) return pMap->GetSerializeError();
  if (auto* pList = dynamic_cast<CLockableList*>(&object)) return pList->GetSerializeError();
  if (auto* pStrings = dynamic_cast<CLockableStringMap*>(&object))
    return pStrings->GetSerializeError();
  return "";
}

CObject* LoadTaggedPayload(std::span<const BYTE> payload, const CRuntimeClass* pExpected) {
  CArchive ar = CArchive::ForLoading(payload);
  CObject* pObject = ar.ReadNewObject(pExpected);
  // A NULL reference in the stream comes back as nullptr and is turned into the same archive
  // exception a bad class raises, so callers catch one failure kind.
  if (pObject == nullptr) throw CArchiveException(CArchiveException::badClass, "no object sent");
  return pObject;
}

std::vector<BYTE> FrameOf(std::span<const BYTE> payload) {
  const auto length = static_cast<DWORD>(payload.size());
  std::vector<BYTE> frame;
  frame.reserve(kConsoleFrameHeaderBytes + payload.size());
  // Least significant byte first: a 300-byte payload gets the header bytes 0x2C, 0x01, 0x00, 0x00.
  for (int k = 0; k < 4; ++k) frame.push_back(static_cast<BYTE>((length >> (8 * k)) & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

const char* FrameReadFailureText(FrameRead outcome, bool bUnknownObject) {
  switch (outcome) {
    case FrameRead::kComplete: return "";
    case FrameRead::kShortHeader: return "Communications Failure";
    case FrameRead::kTooLong: return "Memory Allocation Error";
    case FrameRead::kShortPayload:
      return bUnknownObject ? "Communications Failure" : "Communications Failure - pad payload length";
  }
  return "";
}

namespace {

// The most the payload buffer grows by per read: a frame that announces 16 MiB is filled in 256
// pieces of 64 KiB.
constexpr size_t kPayloadGrowth = 64 * 1024;

// Reads length bytes in as many pieces as they come; stops when the source gives nothing.
bool ReadWhole(const FrameByteSource& source, BYTE* bytes, int length) {
  int got = 0;
  while (got < length) {
    const int n = source(bytes + got, length - got);
    // A count of zero or less means the source's wait ran out or the peer ended; the caller then
    // discards whatever was copied.
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

FrameRead ReadConsoleFrame(const FrameByteSource& source, std::vector<BYTE>& payload) {
  payload.clear();
  BYTE header[kConsoleFrameHeaderBytes];
  if (!ReadWhole(source, header, sizeof header)) return FrameRead::kShortHeader;
  const DWORD length = static_cast<DWORD>(header[0]) | (static_cast<DWORD>(header[1]) << 8) |
                       (static_cast<DWORD>(header[2]) << 16) |
                       (static_cast<DWORD>(header[3]) << 24);
  // This is checked before any allocation, so a header that claims too much costs no memory.
  if (length > kMaxConsolePayload) return FrameRead::kTooLong;
  // The buffer grows with what arrives, so that a length announced is not memory taken.
  try {
    while (payload.size() < length) {
      const size_t got = payload.size();
      // For example, a length of 150000 is read in pieces of 65536, 65536 and 18928 bytes.
      const size_t piece = std::min<size_t>(length - got, kPayloadGrowth);
      payload.resize(got + piece);
      if (!ReadWhole(source, payload.data() + got, static_cast<int>(piece))) {
        payload.clear();
        return FrameRead::kShortPayload;
      }
    }
  } catch (const std::bad_alloc&) {
    payload.clear();
    return FrameRead::kTooLong;
  }
  return FrameRead::kComplete;
}
