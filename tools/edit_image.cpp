// Edits a PNG or TGA image in place as a modder's image editor would: paints squares, and clears
// the colours under fully transparent pixels as editors do on saving. The demo's edit, and a
// quick way to make the edits that tests and bug reports describe.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file.h"
#include "image/png.h"
#include "image/raster.h"
#include "image/read_image.h"
#include "image/texture.h"
#include "program_arguments.h"

namespace {

constexpr const char* Program = "morvex_edit_image";

constexpr const char* Usage =
    "Usage: morvex_edit_image [--square=X,Y,SIZE,COLOUR]... [--clear-hidden] [--] FILE\n"
    "Edits the PNG or TGA image FILE in place, as a modder's image editor would, and saves it in\n"
    "its own format (PNG as 8-bit RGBA, TGA as 32-bit, bottom-up); the edits apply in the order\n"
    "given.\n"
    "  --square=X,Y,SIZE,COLOUR  paint the SIZE x SIZE pixels from X,Y (0,0 is the top-left\n"
    "                            pixel) in COLOUR: hexadecimal RRGGBB (opaque) or RRGGBBAA;\n"
    "                            pixels past the image's edges are left out\n"
    "  --clear-hidden            make the colour of every pixel of alpha 0 black, as many editors\n"
    "                            do when they save (GIMP's PNG export among them)\n"
    "Exit status: 0 done, 1 the image could not be read or written, 2 a usage error.\n";

struct TSquare {
  long X = 0, Y = 0, Size = 0;
  image::TColor Colour{};
};

// Takes one to five digits and nothing else, so "-1", "+1" and " 1" are refused. The length limit
// keeps std::stol from overflowing and throwing, and keeps sums such as X + Size at 199998 or
// less.
bool ParseNumber(const std::string& text, long& number) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  number = std::stol(text);
  return true;
}

// The digits are tested first because std::stoul by itself would skip spaces and take a sign. The
// text runs red, green, blue but TColor starts with blue: "FF8000" becomes {0, 128, 255, 255}, the
// last value being the alpha that six digits imply.
bool ParseColour(const std::string& text, image::TColor& colour) {
  if ((text.size() != 6 && text.size() != 8) ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
  };
  colour = {byte(4), byte(2), byte(0), text.size() == 8 ? byte(6) : std::uint8_t{255}};
  return true;
}

// An empty part between commas is kept, so "1,2,,FF0000" has four parts and fails at the third. On
// false, `square` may be partly filled and must not be used.
bool ParseSquare(const std::string& value, TSquare& square) {
  std::vector<std::string> parts;
  std::istringstream in(value);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts.size() == 4 && ParseNumber(parts[0], square.X) && ParseNumber(parts[1], square.Y) &&
         ParseNumber(parts[2], square.Size) && ParseColour(parts[3], square.Colour);
}

// ASCII only: a path is bytes.
bool EndsWith(std::string text, const std::string& tail) {
  // `text` is the function's own copy, so the caller's path keeps its case. Only `text` is
  // lowered: `tail` has to be given in lower case.
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The sizes are compared first, as the unsigned subtraction would wrap around for a path shorter
  // than `tail`.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void Paint(image::TRaster& raster, const TSquare& square) {
  // Only the far edges need a test, since ParseNumber lets no negative value through. On an image
  // 8 pixels wide, X = 6 with Size = 4 paints columns 6 and 7; a square that starts outside the
  // image, or has Size 0, paints nothing.
  for (long y = square.Y; y < square.Y + square.Size && y < raster.Height(); ++y) {
    for (long x = square.X; x < square.X + square.Size && x < raster.Width(); ++x) {
      raster.Row(static_cast<std::size_t>(y))[x] = square.Colour;
    }
  }
}

void ClearHidden(image::TRaster& raster) {
  for (std::size_t y = 0; y < raster.Height(); ++y) {
    image::TColor* row = raster.Row(y);
    for (std::size_t x = 0; x < raster.Width(); ++x) {
      if (row[x].A == 0) row[x] = {0, 0, 0, 0};
    }
  }
}

// Written beside the file and renamed over it, so that a failed write leaves the image as it was.
void Save(const std::string& path, bool png, const image::TRaster& raster) {
  // The same folder means the same file system, which rename needs to replace the image in one
  // step.
  const std::string temporary = path + ".morvex-edit.tmp";
  {
    // O_TRUNC lets a temporary file left by an interrupted run be reused. The inner block ends the
    // life of `out` before the rename below.
    base::TFile out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.IsOpen()) throw base::EFOpenError(temporary, errno);
    try {
      if (png) {
        image::WritePng(out, raster);
      } else {
        image::WriteTga(out, raster);
      }
    } catch (...) {
      ::unlink(temporary.c_str());
      // Passes the original exception on to main, which prints its message.
      throw;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may set errno itself.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw base::EFOpenError(path, error);
  }
}

}  // namespace

// Every option and the file's extension are checked before the image is opened, so a usage error
// never touches it. The edits are then made in memory, and Save runs only once all of them are
// done.
int main(int argc, char** argv) {
  std::string path;
  std::vector<tools::TGivenOption> given;
  const int status = tools::ReadProgramArguments(
      argc, argv, Program, Usage, {{"square", true}, {"clear-hidden", false}}, given, path);
  // A negative status means carry on; any other is the program's exit status.
  if (status >= 0) return status;
  std::vector<TSquare> squares;
  for (const tools::TGivenOption& option : given) {
    if (option.Name != "square") continue;
    TSquare square;
    if (!ParseSquare(option.Value, square)) {
      std::cerr << Program
                << ": option \"--square\" takes X,Y,SIZE,RRGGBB or X,Y,SIZE,RRGGBBAA, not \""
                << option.Value << "\" (--help shows the usage)\n";
      return 2;
    }
    squares.push_back(square);
  }
  // The name alone picks the format, for reading and for saving alike.
  const bool png = EndsWith(path, ".png");
  if (!png && !EndsWith(path, ".tga")) {
    std::cerr << Program << ": \"" << path << "\" is no .png or .tga file\n";
    return 2;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::EFOpenError(path, errno);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    image::TRaster raster =
        png ? image::ReadPng(data, bytes.size()) : image::ReadTga(data, bytes.size());
    // Walks `given` again to keep the edits in command-line order; `squares` has one entry for
    // each "square" option in that same order, so this index stays in step. Order matters: a
    // square of FF000000 (red, alpha 0) turns black if --clear-hidden follows it and stays red if
    // it comes after.
    std::size_t square = 0;
    for (const tools::TGivenOption& option : given) {
      if (option.Name == "square") Paint(raster, squares[square++]);
      if (option.Name == "clear-hidden") ClearHidden(raster);
    }
    Save(path, png, raster);
  } catch (const base::Exception& e) {
    std::cerr << Program << ": " << path << ": " << e.Message();
    // Zero stands for an error with no system cause, so no strerror text is added.
    if (e.SystemError() != 0) std::cerr << ": " << std::strerror(e.SystemError());
    std::cerr << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << Program << ": " << path << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
