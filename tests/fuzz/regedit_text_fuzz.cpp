// Fuzzes the reading of REGEDIT4 text that korvane-reg imports, and checks that every key and
// value it reads is written back as text that reads as the same key and value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regedit_text.h"

namespace {

std::vector<RegImportStep> ReadBack(const std::string& section) {
  std::vector<RegImportStep> steps;
  RegeditError error;
  if (!RegeditText::Parse(std::string(RegeditText::kHeader) + section, &steps, &error)) abort();
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<RegImportStep> steps;
  RegeditError error;
  if (!RegeditText::Parse(text, &steps, &error)) {
    if (error.line < 1 || error.message.empty() || !steps.empty()) abort();
    return 0;
  }
  for (const RegImportStep& step : steps) {
    if (step.kind == RegImportStep::Kind::kCreateKey) {
      std::vector<RegImportStep> again = ReadBack(RegeditText::FormatKey(step.key, {}));
      if (again.size() != 1 || again[0].key != step.key) abort();
    } else if (step.kind == RegImportStep::Kind::kSetValue) {
      std::vector<RegImportStep> again =
          ReadBack(RegeditText::FormatKey(step.key, {step.value}));
      if (again.size() != 2 || again[1].value != step.value) abort();
    }
  }
  return 0;
}
