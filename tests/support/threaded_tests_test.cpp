// The label "threads" (CMakeLists.txt) chooses the tests that run under ThreadSanitizer. A test
// that asks for threads and misses the label would never be checked there, so every test whose
// body asks for them (MORVEXTEXTURE_THREADS, a std::thread, or workers named in its code or
// comments) must match the label's filter.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The code from `open` (a "{") to its matching "}". Braces in comments, strings and character
// literals do not count; their words stay, as a comment saying "the workers" asks for them too.
std::string Body(const std::string& source, std::size_t open) {
  std::string body;
  int depth = 0;
  for (std::size_t k = open; k < source.size(); ++k) {
    std::size_t end = k;  // the last character of what starts at k
    if (source.compare(k, 2, "//") == 0) {
      end = source.find('\n', k);
    } else if (source.compare(k, 2, "/*") == 0) {
      end = source.find("*/", k + 2);
      if (end != std::string::npos) ++end;
    } else if (source[k] == '"' || source[k] == '\'') {
      for (end = k + 1; end < source.size() && source[end] != source[k]; ++end) {
        if (source[end] == '\\') ++end;
      }
    } else {
      body += source[k];
      if (source[k] == '{') ++depth;
      if (source[k] == '}' && --depth == 0) break;
      continue;
    }
    if (end >= source.size()) break;
    std::string text = source.substr(k, end - k + 1);
    for (char& c : text) c = c == '{' || c == '}' ? ' ' : c;
    body += text;
    k = end;
  }
  return body;
}

bool Labelled(const std::string& name, const std::string& filter) {
  std::istringstream patterns(filter);
  for (std::string pattern; std::getline(patterns, pattern, ':');) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

TEST(ThreadedTestsTest, EveryTestThatAsksForThreadsCarriesTheLabel) {
  const std::regex test("\\b(TEST|TEST_F|TEST_P)\\(\\s*(\\w+)\\s*,\\s*(\\w+)\\s*\\)\\s*\\{");
  // The brackets keep this test's own body from asking.
  const std::regex asks("MORVEXTEXTURE_THREAD[S]|std::threa[d]|\\b[Ww]orker[s]\\b");
  bool sawItself = false;  // the scan reads the sources it should
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TESTS_DIR)) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string source = ReadFile(entry.path());
    for (std::sregex_iterator it(source.begin(), source.end(), test), end; it != end; ++it) {
      const std::string name = (*it)[2].str() + "." + (*it)[3].str();
      sawItself =
          sawItself || name == "ThreadedTestsTest.EveryTestThatAsksForThreadsCarriesTheLabel";
      const std::string body = Body(source, it->position() + it->length() - 1);
      if (!std::regex_search(body, asks)) continue;
      // A parameterised test runs as PREFIX/Suite.Name/PARAMETER.
      const std::string runs = (*it)[1] == "TEST_P" ? "Prefix/" + name + "/0" : name;
      EXPECT_TRUE(Labelled(runs, THREADED_TESTS))
          << name << " (" << entry.path().filename().string()
          << ") asks for threads but is not labelled \"threads\" in CMakeLists.txt";
    }
  }
  EXPECT_TRUE(sawItself) << "the tests were not found in " << TESTS_DIR;
}

}  // namespace
