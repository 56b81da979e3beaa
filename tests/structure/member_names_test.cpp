// One style for the project's own member names: a member that the design of its class does not
// name ends with an underscore (`queue_`, `lock_`, as platform/message_queue.h has them); the
// names the classes' design gives stay as spelled there (`m_Members`, `m_ClientSocket`), and so
// do the members of the Win32 and MFC classes the platform rebuilds (`m_dt`, `m_bAutoDelete`).
// What can be told from the text alone is checked: in a folder that has been brought to the
// style, no name is written `m_` and a small letter (`m_lock`, `m_pClock`) unless it is one of
// those kept names. Folders join the list as they are brought over.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "structure/source_tree.h"

namespace {

// The folders in the one style, and the files and folders in them that are not yet (by the start
// of their paths).
const std::vector<std::string>& FoldersInStyle() {
  static const std::vector<std::string> kFolders = {
      "access/", "admin/", "console/", "engine/", "framework/", "net/", "netsvc/", "platform/",
      "proxies/",
  };
  return kFolders;
}
const std::vector<std::string>& NotYetInStyle() {
  static const std::vector<std::string> kPaths = {
      "console/web/",
  };
  return kPaths;
}

// `m_` and a small letter, kept as the Win32 and MFC classes and the engine's design spell them,
// and the fields that callers read from an exception in the MFC manner (`m_cause`).
const std::set<std::string>& KeptNames() {
  static const std::set<std::string> kNames = {
      "m_dt", "m_span", "m_time", "m_cur", "m_status", "m_cause", "m_nLength",  // values, errors
      "m_bAutoDelete", "m_nThreadID", "m_msgCur",                           // a thread
      "m_lpszClassName", "m_wSchema", "m_pfnCreateObject", "m_pBaseClass",  // a class record
      "m_bAutoSaveChanges", "m_bMultiInterface", "m_bQuitPosted", "m_hStartedMutex",
      "m_nTimerID",  // the engine
  };
  return kNames;
}

// Public members of the project's own that the console or tests read, not yet brought over.
const std::set<std::string>& NamesNotYetInStyle() {
  static const std::set<std::string> kNames = {
      "m_bIsRunning",      "m_nTickCount",        "m_bIcmpLoaded",     "m_bIsNT",
      "m_dwOSMajorVersion", "m_dwOSMinorVersion", "m_strProductText", "m_strProductVersion",
      "m_strComputerName", "m_recordCount",
  };
  return kNames;
}

bool StartsWithAny(const std::string& file, const std::vector<std::string>& starts) {
  return std::any_of(starts.begin(), starts.end(),
                     [&](const std::string& start) { return file.rfind(start, 0) == 0; });
}

bool InStyledFolder(const std::string& file) {
  return StartsWithAny(file, FoldersInStyle()) && !StartsWithAny(file, NotYetInStyle());
}

// One line per name found: "file:line: name (end it with an underscore)".
std::vector<std::string> MembersOutOfStyle(const std::map<std::string, std::string>& files) {
  const std::regex name(R"(\bm_[a-z]\w*)");
  std::vector<std::string> faults;
  for (const auto& [file, source] : files) {
    if (!InStyledFolder(file)) continue;
    std::istringstream lines(source);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      if (code.find("m_") == std::string::npos) continue;
      for (auto it = std::sregex_iterator(code.begin(), code.end(), name);
           it != std::sregex_iterator(); ++it) {
        if (KeptNames().count(it->str()) || NamesNotYetInStyle().count(it->str())) continue;
        faults.push_back(file + ":" + std::to_string(number) + ": " + it->str() +
                         " (end it with an underscore)");
      }
    }
  }
  return faults;
}

TEST(MemberNamesTest, APlantedMemberOutOfStyleIsFound) {
  const std::map<std::string, std::string> files = {
      {"access/a.h", "  std::mutex m_lock;\n  CClock* m_pClock = nullptr;\n"},
      {"access/b.cpp", "void F() { m_count = m_Members.size(); }\n"},
      // What the style keeps, and folders not in it yet.
      {"access/c.cpp", "  queue_.clear();  // was m_queue\n  m_Members.clear(); m_dt = 0;\n"},
      {"tests/d.cpp", "  int m_count = 0;\n"},
      {"zzz/e.h", "  int m_count = 0;\n"},
      {"bench/f.h", "  int m_count = 0;\n"},
  };
  const std::vector<std::string> faults = MembersOutOfStyle(files);
  const std::vector<std::string> expected = {
      "access/a.h:1: m_lock (",
      "access/a.h:2: m_pClock (",
      "access/b.cpp:1: m_count (",
  };
  ASSERT_EQ(expected.size(), faults.size()) << ::testing::PrintToString(faults);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(0u, faults[i].rfind(expected[i], 0)) << faults[i];
  }
}

TEST(MemberNamesTest, TheProjectsOwnMembersEndWithAnUnderscore) {
  const std::map<std::string, std::string> files = structure::SourceTree(KORVANE_SOURCE_DIR);
  for (const std::string& folder : FoldersInStyle()) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const auto& file) { return StartsWithAny(file.first, {folder}); }))
        << folder;
  }
  const std::vector<std::string> faults = MembersOutOfStyle(files);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
