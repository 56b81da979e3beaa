// The layers of cmake/layers.txt hold: no file includes a header of a layer above its own, or of
// another library of its own layer, and no file outside engine/ (and its tests) includes the
// engine object's header. The engine's roles hold too: only the consoles' library asks for
// ConsoleEngine() and only the network services' for NetServiceEngine(). The checks read the
// source tree as it stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "structure/source_tree.h"

namespace {

namespace fs = std::filesystem;
using structure::ReadFile;
using structure::SourceTree;

const char kEngineObjectHeader[] = "engine/korvane_engine.h";

struct LayerEntry {
  int layer = 0;
  std::string library;
  std::string path;  // a folder ending in "/", or a file pair without its extension
};

std::vector<LayerEntry> ParseLayers(const std::string& text) {
  std::vector<LayerEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::istringstream fields(line);
    LayerEntry entry;
    fields >> entry.layer >> entry.library;
    std::string path;
    while (fields >> path) {
      entry.path = path;
      entries.push_back(entry);
    }
  }
  return entries;
}

// The entry that owns a file (a path from the top of the tree), as the build assigns it: the
// longest entry that is the file's stem or a folder above it. nullptr for a file of no layer.
const LayerEntry* OwnerOf(const std::vector<LayerEntry>& entries, const std::string& file) {
  const std::string stem = file.substr(0, file.rfind('.'));
  const LayerEntry* best = nullptr;
  for (const LayerEntry& entry : entries) {
    const bool folder = !entry.path.empty() && entry.path.back() == '/';
    const bool match = folder ? file.compare(0, entry.path.size(), entry.path) == 0
                              : stem == entry.path;
    if (match && (best == nullptr || entry.path.size() > best->path.size())) best = &entry;
  }
  return best;
}

std::vector<std::string> QuotedIncludes(const std::string& source) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> found;
  std::istringstream lines(source);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, kInclude)) found.push_back(match[1]);
  }
  return found;
}

// One line per include that breaks the layers: "file -> header (layer a includes layer b)".
std::vector<std::string> UpwardIncludes(const std::vector<LayerEntry>& entries,
                                        const std::map<std::string, std::string>& files) {
  std::vector<std::string> faults;
  for (const auto& [file, source] : files) {
    const LayerEntry* own = OwnerOf(entries, file);
    const bool inEngineFolder = file.rfind("engine/", 0) == 0 || file.rfind("tests/engine/", 0) == 0;
    for (const std::string& header : QuotedIncludes(source)) {
      if (header == kEngineObjectHeader && !inEngineFolder) {
        faults.push_back(file + " -> " + header + " (only engine/ includes the engine object)");
        continue;
      }
      const LayerEntry* target = OwnerOf(entries, header);
      if (own == nullptr || target == nullptr) continue;
      if (target->layer > own->layer ||
          (target->layer == own->layer && target->library != own->library)) {
        faults.push_back(file + " -> " + header + " (" + own->library + " at layer " +
                         std::to_string(own->layer) + " includes " + target->library +
                         " at layer " + std::to_string(target->layer) + ")");
      }
    }
  }
  return faults;
}

// The role accessors that only some libraries may call (besides the engine object's own and the
// interface that declares them); tests and tools may call any.
struct RoleRule {
  const char* accessor;
  const char* library;
};
constexpr RoleRule kRoleRules[] = {
    {"ConsoleEngine", "korvane_admin"},
    {"NetServiceEngine", "korvane_netsvc"},
};
const char kEngineInterface[] = "engine/engine_interface";
const char kEngineLibrary[] = "korvane_engine";

// One line per call of a role accessor from a library of another role: "file calls X()".
std::vector<std::string> RoleCallsOutside(const std::vector<LayerEntry>& entries,
                                          const std::map<std::string, std::string>& files) {
  std::vector<std::string> faults;
  for (const auto& [file, source] : files) {
    const LayerEntry* own = OwnerOf(entries, file);
    if (own == nullptr || own->library == kEngineLibrary ||
        file.rfind(kEngineInterface, 0) == 0)
      continue;
    for (const RoleRule& rule : kRoleRules) {
      const std::regex call(std::string("\\b") + rule.accessor + "\\(\\)");
      if (own->library != rule.library && std::regex_search(source, call))
        faults.push_back(file + " calls " + rule.accessor + "() (" + rule.library + " only)");
    }
  }
  return faults;
}

const char kSmallLayers[] =
    "# a comment\n"
    "0 low  base/\n"
    "1 mid  base/helper mid/\n"
    "1 side side/\n"
    "2 top  engine/\n";

TEST(IncludeDirectionTest, FilesBelongToTheirMostSpecificEntry) {
  const std::vector<LayerEntry> entries = ParseLayers(kSmallLayers);
  const struct {
    const char* file;
    const char* library;
  } kCases[] = {{"base/a.cpp", "low"},       {"base/helper.h", "mid"},
                {"base/helper.cpp", "mid"},  {"base/helpers.h", "low"},
                {"mid/deep/x.h", "mid"},     {"engine/korvane_engine.h", "top"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const LayerEntry* owner = OwnerOf(entries, c.file);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(c.library, owner->library);
  }
  EXPECT_EQ(nullptr, OwnerOf(entries, "tools/tool_main.cpp"));
}

TEST(IncludeDirectionTest, APlantedUpwardIncludeIsFound) {
  const std::vector<LayerEntry> entries = ParseLayers(kSmallLayers);
  const std::map<std::string, std::string> files = {
      {"base/a.cpp", "#include \"base/a.h\"\n#include <vector>\n"},
      {"mid/m.cpp", "#include \"base/a.h\"\n#include \"base/helper.h\"\n"},
      {"base/b.cpp", "  #  include \"mid/m.h\"\n"},
      {"side/s.cpp", "#include \"mid/m.h\"\n"},
      {"mid/e.cpp", "#include \"engine/korvane_engine.h\"\n"},
      {"tests/mid/t.cpp", "#include \"engine/korvane_engine.h\"\n"},
      {"tests/engine/t.cpp", "#include \"engine/korvane_engine.h\"\n"},
  };
  const std::vector<std::string> faults = UpwardIncludes(entries, files);
  ASSERT_EQ(4u, faults.size()) << ::testing::PrintToString(faults);
  EXPECT_EQ(0u, faults[0].rfind("base/b.cpp -> mid/m.h (low at layer 0 includes mid", 0));
  EXPECT_EQ(0u, faults[1].rfind("mid/e.cpp -> engine/korvane_engine.h", 0));
  EXPECT_EQ(0u, faults[2].rfind("side/s.cpp -> mid/m.h", 0));
  EXPECT_EQ(0u, faults[3].rfind("tests/mid/t.cpp -> engine/korvane_engine.h", 0));
}

TEST(IncludeDirectionTest, APlantedRoleCallIsFound) {
  const std::vector<LayerEntry> entries = ParseLayers(
      "0 korvane_helpers engine/engine_interface\n"
      "1 korvane_netsvc netsvc/\n"
      "1 korvane_admin admin/\n"
      "2 korvane_engine engine/\n");
  const std::map<std::string, std::string> files = {
      {"engine/engine_interface.h", "IConsoleEngine& ConsoleEngine();\n"},
      {"admin/a.cpp", "ConsoleEngine().Dialer();\nIConsoleEngine* p;\n"},
      {"netsvc/n.cpp", "NetServiceEngine().Leases();\nConsoleEngine().Scheduler();\n"},
      {"admin/b.cpp", "NetServiceEngine().Ping(1);\n"},
      {"engine/e.cpp", "ConsoleEngine().Dialer();\nNetServiceEngine().Ping(1);\n"},
      {"tests/t.cpp", "ConsoleEngine().Dialer();\n"},
  };
  const std::vector<std::string> faults = RoleCallsOutside(entries, files);
  ASSERT_EQ(2u, faults.size()) << ::testing::PrintToString(faults);
  EXPECT_EQ("admin/b.cpp calls NetServiceEngine() (korvane_netsvc only)", faults[0]);
  EXPECT_EQ("netsvc/n.cpp calls ConsoleEngine() (korvane_admin only)", faults[1]);
}

TEST(IncludeDirectionTest, TheTreeKeepsItsLayers) {
  const fs::path top = KORVANE_SOURCE_DIR;
  const std::vector<LayerEntry> entries = ParseLayers(ReadFile(top / "cmake/layers.txt"));
  ASSERT_FALSE(entries.empty());
  const std::map<std::string, std::string> files = SourceTree(top);
  ASSERT_TRUE(files.count(kEngineObjectHeader));
  const std::vector<std::string> faults = UpwardIncludes(entries, files);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  const std::vector<std::string> roleFaults = RoleCallsOutside(entries, files);
  EXPECT_TRUE(roleFaults.empty()) << ::testing::PrintToString(roleFaults);
}

// The secure channel is net's own: it takes its password look-up from above, so net and access
// share a layer and neither includes the other (TheTreeKeepsItsLayers finds an include that
// does).
TEST(IncludeDirectionTest, TheSecureChannelIsNetsAndNetSitsBesideAccess) {
  const fs::path top = KORVANE_SOURCE_DIR;
  const std::vector<LayerEntry> entries = ParseLayers(ReadFile(top / "cmake/layers.txt"));
  const LayerEntry* channel = OwnerOf(entries, "net/secure_channel.cpp");
  const LayerEntry* access = OwnerOf(entries, "access/user.cpp");
  ASSERT_NE(channel, nullptr);
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(channel->library, "korvane_net");
  EXPECT_EQ(channel->layer, access->layer);
  EXPECT_NE(channel->library, access->library);
}

}  // namespace
