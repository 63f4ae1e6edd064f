#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/json_listing.h"
#include "support/cache_writer.h"
#include "support/name_bytes.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FormatDXT1;
using testing_support::FormatDXT5;
using testing_support::Listed;
using testing_support::RunOptions;
using testing_support::RunTool;
using testing_support::TempDir;
using testing_support::ToolResult;
using testing_support::TSink;

TEST(JsonNameTest, EscapesControlsAndReplacesWhatIsNoUtf8) {
  for (const testing_support::TNameBytes& kind : testing_support::NameKinds) {
    SCOPED_TRACE(kind.Label);
    std::string out = "kept ";  // what the line held before stays in front
    cli::AppendJsonName(out, kind.Name);
    EXPECT_EQ(out, "kept " + kind.InJson);
  }
}

// Names that JSON must escape, one that is no UTF-8, a texture of two fragments, one of none
// and one of a format no decoder knows, and first payloads whose sizes are those of a mip chain
// to 1 x 1, of one to 4 x 4 and one byte more than that; the payloads are never read, and there
// is no data file.
void WriteListingScene(const TempDir& dir) {
  const std::vector<testing_support::TFixtureTexture> records = {
      Listed("ui/button", FormatDXT1, 64, 32, {{1, 0, 10, 2048}, {1, 12, 7, 512}}),
      Listed(std::string("q\"\\\t\x01\x7F\xC2\x85\xC3\xA9", 10), FormatDXT5, 4, 4,
             {{1, 4294967295u, 1, 16}}),
      Listed(std::string("bad\xFF\xC3", 5), 0x101, 0, 0, {}),
      Listed("", FormatDXT1, 0, 0, {}),
      Listed(std::string("z\0z", 3), FormatDXT1, 0, 0, {}),
      // 1024 bytes of top level; 256 + 64 + 16 + 8 + 8 + 8 for 32x16 down to 1x1.
      Listed("world/full", FormatDXT1, 64, 32, {{1, 20, 9, 1384}}),
      // 1024 bytes of top level; 256 + 64 + 16 for 16x16 down to 4x4.
      Listed("world/short", FormatDXT5, 32, 32, {{1, 30, 9, 1360}}),
      Listed("world/odd", FormatDXT5, 32, 32, {{1, 40, 9, 1361}}),
  };
  testing_support::WriteFile(dir / testing_support::CatalogueName,
                             testing_support::BuildCache(records).Catalogue);
}

const char* const JsonLines[] = {
    "{\"name\":\"ui/button\",\"width\":64,\"height\":32,\"format\":517,\"format_name\":\"DXT1\","
    "\"mip_levels\":1,\"fragments\":[{\"offset\":0,\"packed_size\":10,\"unpacked_size\":2048},"
    "{\"offset\":12,\"packed_size\":7,\"unpacked_size\":512}]}",
    "{\"name\":\"q\\\"\\\\\\u0009\\u0001\\u007f\\u0085\xC3\xA9\",\"width\":4,\"height\":4,"
    "\"format\":519,\"format_name\":\"DXT5\",\"mip_levels\":1,"
    "\"fragments\":[{\"offset\":4294967295,\"packed_size\":1,\"unpacked_size\":16}]}",
    "{\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",\"name_base64\":\"YmFk/8M=\",\"width\":0,"
    "\"height\":0,\"format\":257,\"format_name\":null,\"mip_levels\":1,\"fragments\":[]}",
    "{\"name\":\"\",\"width\":0,\"height\":0,\"format\":517,\"format_name\":\"DXT1\","
    "\"mip_levels\":1,\"fragments\":[]}",
    "{\"name\":\"z\\u0000z\",\"width\":0,\"height\":0,\"format\":517,\"format_name\":\"DXT1\","
    "\"mip_levels\":1,\"fragments\":[]}",
    "{\"name\":\"world/full\",\"width\":64,\"height\":32,\"format\":517,\"format_name\":\"DXT1\","
    "\"mip_levels\":7,\"fragments\":[{\"offset\":20,\"packed_size\":9,\"unpacked_size\":1384}]}",
    "{\"name\":\"world/short\",\"width\":32,\"height\":32,\"format\":519,\"format_name\":\"DXT5\","
    "\"mip_levels\":4,\"fragments\":[{\"offset\":30,\"packed_size\":9,\"unpacked_size\":1360}]}",
    "{\"name\":\"world/odd\",\"width\":32,\"height\":32,\"format\":519,\"format_name\":\"DXT5\","
    "\"mip_levels\":1,\"fragments\":[{\"offset\":40,\"packed_size\":9,\"unpacked_size\":1361}]}",
};

std::string AllJsonLines() {
  std::string out;
  // One object a line with no enclosing array; the last line ends in CR LF too.
  for (const char* line : JsonLines) out += std::string(line) + "\r\n";
  return out;
}

TEST(JsonListingTest, WritesEveryFieldAndEveryNameLosslessly) {
  TempDir dir;
  WriteListingScene(dir);
  const ToolResult r = RunTool({"-l", "--json"}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, AllJsonLines());
}

TEST(JsonListingTest, GoesToATerminalUnescapedAndFollowsTheMatch) {
  TempDir dir;
  WriteListingScene(dir);
  RunOptions terminal;
  terminal.Out = TSink::Terminal;
  // Escaping for the terminal would double the backslashes of the JSON escapes.
  EXPECT_EQ(RunTool({"--json", "-l"}, dir.Path(), terminal).Out, AllJsonLines());
  EXPECT_EQ(RunTool({"-l", "--json", "--match=ui/*"}, dir.Path()).Out,
            std::string(JsonLines[0]) + "\r\n");
}

TEST(JsonListingTest, IsAUsageErrorWithoutTheListing) {
  TempDir dir;
  WriteListingScene(dir);
  // The first element spells out its type because the compiler cannot deduce the list's type from
  // bare braces.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--json"}, {"--json", "-a"}, {"--json", "-e", "ui/button"}}) {
    SCOPED_TRACE(arguments.back());
    const ToolResult r = RunTool(arguments, dir.Path());
    EXPECT_EQ(r.Status, 2);
    // The message is expected on standard output, and equality means no listing may precede it.
    EXPECT_EQ(r.Out, testing_support::ToolPath() +
                         ": option \"--json\" applies to -l, which is not given\r\n");
  }
  // Only the full name is the new option; a prefix stays what it always was.
  EXPECT_NE(RunTool({"-l", "--jso"}, dir.Path()).Out.find("unrecognized option"),
            std::string::npos);
}

TEST(EmptySelectionTest, SaysSoAndFailsWhenThePatternsSelectNothing) {
  TempDir dir;
  WriteListingScene(dir);
  const struct {
    std::vector<std::string> Arguments;
    int Status;
    std::string Err;
  } cases[] = {
      {{"-l", "--match=ui"}, 1, "No texture matches --match=ui\r\n"},
      {{"-a", "--match=ui", "--match=x*"}, 1, "No texture matches --match=ui or --match=x*\r\n"},
      {{"-l", "--json", "--match=nothing"}, 1, "No texture matches --match=nothing\r\n"},
      {{"-l", "-a", "--match=ui"}, 1, "No texture matches --match=ui\r\n"},
      {{"-l", "--match=ui", "--match=ui/*"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    const ToolResult r = RunTool(c.Arguments, dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Err);
    // A successful run prints the plain listing, whose text is not pinned here.
    if (c.Status != 0) {
      EXPECT_EQ(r.Out, "");
    }
  }
}

}  // namespace
