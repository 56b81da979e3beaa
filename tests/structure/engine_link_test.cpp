// The engine program never links the console client library: the console stands above the
// engine and is a program of its own. The check reads the link statement of korvane-engine in
// the build's own ninja file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char kConsoleLibrary[] = "korvane_console";

// The lines of the build statement of that target, up to the blank line that ends it; "" when
// the file has none.
std::string BuildStatementOf(const std::string& ninja, const std::string& target) {
  const std::string head = "build " + target + ":";
  size_t at = ninja.rfind(head, 0) == 0 ? 0 : ninja.find("\n" + head);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  const size_t end = ninja.find("\n\n", at);
  return ninja.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool LinksConsole(const std::string& ninja) {
  return BuildStatementOf(ninja, "korvane-engine").find(kConsoleLibrary) != std::string::npos;
}

TEST(EngineLinkTest, APlantedConsoleLinkIsFound) {
  const std::string clean =
      "build other: LINK x.o\n  LINK_LIBRARIES = libkorvane_console.a\n\n"
      "build korvane-engine: LINK main.o | libkorvane_engine.a\n"
      "  LINK_LIBRARIES = libkorvane_engine.a  libkorvane_platform.a\n\n";
  EXPECT_FALSE(LinksConsole(clean));
  const std::string planted =
      "build korvane-engine: LINK main.o | libkorvane_engine.a\n"
      "  LINK_LIBRARIES = libkorvane_console.a  libkorvane_engine.a\n\n";
  EXPECT_TRUE(LinksConsole(planted));
}

TEST(EngineLinkTest, TheEngineDoesNotLinkTheConsole) {
  const std::filesystem::path ninja = std::filesystem::path(KORVANE_BUILD_DIR) / "build.ninja";
  if (!std::filesystem::exists(ninja)) GTEST_SKIP() << "not a ninja build";
  std::ifstream in(ninja, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string statement = BuildStatementOf(text.str(), "korvane-engine");
  ASSERT_FALSE(statement.empty());
  EXPECT_EQ(statement.find(kConsoleLibrary), std::string::npos) << statement;
}

}  // namespace
