// The console protocol's frames: every request, reply, notification and object travels in one
// frame of its own, inside the secure channel:
//
//   offset 0  DWORD  payload length, little-endian (the length field itself not counted)
//   offset 4  ...    payload
//
// A payload is one fresh object stream (framework/archive.h), so class and object indices start
// afresh in every frame. Plain form: one object's own fields, no class record (the receiver holds
// an object of the right class and loads it). Tagged form: one object reference with its class
// record, from which the receiver creates the object (only whole services travel so).
//
// These are value functions on buffers; the session hands them its socket's reads and writes.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "framework/serializable.h"
#include "platform/win_types.h"

// The longest payload the engine takes; a longer one is refused before anything is allocated.
constexpr DWORD kMaxConsolePayload = 16 * 1024 * 1024;
constexpr size_t kConsoleFrameHeaderBytes = 4;

// The payload of one object in plain form.
std::vector<BYTE> StorePlainPayload(CObject& object);
// The payload of one object in tagged form.
std::vector<BYTE> StoreTaggedPayload(const CObject& object);
// Loads a plain payload into object with its own serialization. Throws the archive's exception
// (CArchiveException) when the payload is short or does not fit the class.
void LoadPlainPayload(std::span<const BYTE> payload, CObject& object);
// Why the last load of a container failed, for the containers that keep that to themselves
// rather than throw (the account database, lockable maps, lists and string maps); "" when it
// did not fail or the object is none of them.
std::string KeptLoadError(CObject& object);
// The object a tagged payload names, created by its class name (the caller owns it), which
// must be pExpected or derive from it (nullptr: any class); throws the archive's exception when
// it cannot be read, for another class (before anything is created) and for a NULL reference.
CObject* LoadTaggedPayload(std::span<const BYTE> payload, const CRuntimeClass* pExpected);

// The frame that carries the payload: its length in front.
std::vector<BYTE> FrameOf(std::span<const BYTE> payload);

// How reading one frame ended.
enum class FrameRead {
  kComplete,
  kShortHeader,   // fewer than 4 bytes of length came
  kTooLong,       // the length is above kMaxConsolePayload (or no buffer could be had)
  kShortPayload,  // fewer payload bytes came than the length gave
};
// The text the session logs for a failed read ("" for kComplete). bUnknownObject: the texts of
// the tagged-form reader, which says "Communications Failure" for a short payload as well.
const char* FrameReadFailureText(FrameRead outcome, bool bUnknownObject = false);

// Reads into buffer at most length bytes, waiting as its source does; returns how many came,
// 0 when nothing came within its wait or the peer ended. May throw the source's exception.
using FrameByteSource = std::function<int(void* buffer, int length)>;
// Reads exactly one frame from the source: its 4 length bytes, then that many payload bytes,
// each in as many pieces as they come, until the source gives nothing. Nothing past the frame
// is read, so frames that arrived together come out one by one.
FrameRead ReadConsoleFrame(const FrameByteSource& source, std::vector<BYTE>& payload);
