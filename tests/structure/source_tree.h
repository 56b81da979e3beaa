// The source tree as the structure checks read it: every C++ source and header by its path
// from the top of the tree, build folders and hidden folders skipped.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace structure {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::map<std::string, std::string> SourceTree(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    // Build folders, hidden ones and the web pages' npm packages are not the project's source.
    if (it->is_directory() &&
        (name.rfind("build", 0) == 0 || name[0] == '.' || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string extension = it->path().extension().string();
    if (!it->is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    files[fs::relative(it->path(), top).generic_string()] = ReadFile(it->path());
  }
  return files;
}

}  // namespace structure
