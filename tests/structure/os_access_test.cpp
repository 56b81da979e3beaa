// Only platform/ reaches the operating system: no file outside it opens files or walks folders
// by the standard library or by POSIX, starts a std::thread, includes a system header or compares
// texts with the locale's strcasecmp (the platform calls and the ASCII helpers do each of these
// one way). Tests and benchmarks stand outside the engine and may. The check reads the source
// tree as it stands; a comment names what it likes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "structure/source_tree.h"

namespace {

// What only platform/ may write, and the platform call or helper that does it for everyone else.
// The pattern's first group is what a fault names; the regex is tried only on a line that holds
// one of the hints.
struct OsAccessRule {
  std::vector<std::string> hints;
  const char* pattern;
  const char* instead;
};

const std::vector<OsAccessRule>& Rules() {
  static const std::vector<OsAccessRule> kRules = {
      {{"fopen"}, R"(\b(fopen)\s*\()", "OpenFile (platform/file_system.h)"},
      {{"fstream"}, R"(\b(std::(i|o)?fstream)\b)",
       "OpenFile or ReadFileContents (platform/file_system.h)"},
      {{"std::filesystem"}, R"((std::filesystem)\b)", "the calls of platform/file_system.h"},
      {{"std::remove", "std::rename"}, R"(\b(std::(remove|rename))\s*\()",
       "DeleteFile or RenameFile (platform/file_system.h)"},
      {{"thread"}, R"(\b(std::j?thread)\b)", "CWorkerThread (platform/worker_thread.h) or CWinThread"},
      {{"casecmp"}, R"(\b(strn?casecmp)\s*\()", "TextEqualsNoCase or AsciiStartsWithNoCase"},
      {{"::open", "::stat", "::lstat", "::fstat", "::opendir", "::readdir", "::mkdir", "::rmdir",
        "::unlink", "::rename", "::truncate", "::close", "::read", "::write"},
       R"((?:^|[^\w:])(::(open|stat|lstat|fstat|opendir|readdir|mkdir|rmdir|unlink|rename|truncate|close|read|write))\s*\()",
       "the calls of platform/"},
      {{"include"},
       R"(^\s*#\s*include\s*(<(filesystem|fstream|thread|strings\.h|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|sys/[^>]+)>))",
       "the calls of platform/"},
  };
  return kRules;
}

bool MayReachTheSystem(const std::string& file) {
  for (const char* folder : {"platform/", "tests/", "bench/"}) {
    if (file.rfind(folder, 0) == 0) return true;
  }
  return false;
}

// One line per use found: "file:line: what it wrote (use instead)".
std::vector<std::string> SystemReachOutsidePlatform(
    const std::map<std::string, std::string>& files) {
  std::vector<std::regex> patterns;
  for (const OsAccessRule& rule : Rules()) patterns.emplace_back(rule.pattern);
  std::vector<std::string> faults;
  for (const auto& [file, source] : files) {
    if (MayReachTheSystem(file)) continue;
    std::istringstream lines(source);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      for (size_t i = 0; i < patterns.size(); ++i) {
        const OsAccessRule& rule = Rules()[i];
        const bool hinted = std::any_of(rule.hints.begin(), rule.hints.end(), [&](const auto& h) {
          return code.find(h) != std::string::npos;
        });
        std::smatch match;
        if (!hinted || !std::regex_search(code, match, patterns[i])) continue;
        faults.push_back(file + ":" + std::to_string(number) + ": " + match.str(1) + " (use " +
                         rule.instead + ")");
      }
    }
  }
  return faults;
}

TEST(OsAccessTest, APlantedSystemCallOutsidePlatformIsFound) {
  const std::map<std::string, std::string> files = {
      {"proxies/a.cpp", "#include <thread>\nvoid F() { std::thread([] {}).detach(); }\n"},
      {"admin/b.cpp", "FILE* f = std::fopen(\"x\", \"rb\");\nstd::filesystem::exists(p);\n"},
      {"engine/c.cpp", "if (strcasecmp(a, b) == 0) {}\nstd::ifstream in(\"x\");\n"},
      {"framework/d.cpp", "  int fd = ::open(path, O_RDONLY);\n  #include <sys/stat.h>\n"},
      {"tools/e.cpp", "std::rename(a, b);\n"},
      // Where the system may be reached, and what only looks like it.
      {"platform/f.cpp", "#include <thread>\nstd::thread t;\nFILE* f = std::fopen(p, m);\n"},
      {"tests/g.cpp", "std::filesystem::remove_all(home);\n"},
      {"bench/h.cpp", "::close(fd);\n"},
      {"net/i.cpp", "// a std::thread would do\nCWorkerThread worker;\nstd::this_thread::yield();\n"
                    "std::string reopen(\"x\"); m_Socket.Close();\n"},
  };
  const std::vector<std::string> faults = SystemReachOutsidePlatform(files);
  const std::vector<std::string> expected = {
      "admin/b.cpp:1: fopen (",         "admin/b.cpp:2: std::filesystem (",
      "engine/c.cpp:1: strcasecmp (",   "engine/c.cpp:2: std::ifstream (",
      "framework/d.cpp:1: ::open (",    "framework/d.cpp:2: <sys/stat.h> (",
      "proxies/a.cpp:1: <thread> (",    "proxies/a.cpp:2: std::thread (",
      "tools/e.cpp:1: std::rename (",
  };
  ASSERT_EQ(expected.size(), faults.size()) << ::testing::PrintToString(faults);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0u, faults[i].rfind(expected[i], 0)) << faults[i];
  }
}

TEST(OsAccessTest, OnlyPlatformReachesTheSystem) {
  const std::map<std::string, std::string> files = structure::SourceTree(KORVANE_SOURCE_DIR);
  ASSERT_TRUE(files.count("platform/file_system.h"));
  const std::vector<std::string> faults = SystemReachOutsidePlatform(files);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
