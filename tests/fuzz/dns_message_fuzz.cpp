// libFuzzer target for the DNS service's message reader: any bytes as a received datagram, read
// for its counts and its first question, then rewritten into an error reply and an answer. No
// input may crash it, hang it or make it read outside the bytes, and what it writes must read
// back: an answer holds the same question, its records within its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netsvc/dns/dns_message.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int length = static_cast<int>(size > 1 << 20 ? 1 << 20 : size);
  const CDNSMessage received(data, length);
  Check(received.Length() <= CDNSMessage::kMaxSize);
  received.HasPlausibleCounts();
  CDNSQuestion question;
  if (!received.ParseQuestion(question)) {
    CDNSMessage error = received;
    error.MakeError(CDNSMessage::kFormatError, 0);
    Check(error.Length() == received.Length());
    return 0;
  }
  Check(question.End >= CDNSMessage::kHeaderSize + 5 && question.End <= received.Length());
  Check(question.Name.size() <= CDNSMessage::kMaxNameText);
  const std::string shown = CDNSMessage::Printable(question.Name);
  for (char c : shown) Check(c >= 0x20 && c < 0x7F);

  CDNSMessage error = received;
  error.MakeError(CDNSMessage::kNameError, question.End);
  Check(error.Length() == question.End && error.Rcode() == CDNSMessage::kNameError);

  CDNSMessage answer = received;
  if (answer.MakeAnswer(question, {{question.Name, 0x0A000001, ""}, {question.Name, 0, "x.lan"}})) {
    Check(answer.AnswerCount() == 2 && answer.Length() <= CDNSMessage::kMaxSize);
    CDNSQuestion again;
    Check(answer.ParseQuestion(again));
    Check(again.Name == question.Name && again.End == question.End);
  } else {
    Check(answer.Length() == 0);
  }
  return 0;
}
