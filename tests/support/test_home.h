// A fresh home folder for one test: created under the system's temporary folder, made the
// current directory, given its own registry store, and removed with everything in it afterwards.
#pragma once

#include <string>

class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return path_; }
  // Absolute path of a file or folder in the home.
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
  std::string previousCwd_;
};
