#pragma once

#include <vector>

#include "cache/catalogue.h"
#include "cli/settings.h"
#include "output/target.h"

namespace cli {

// Everything one run holds from its start to its end: what the command line asked for and the
// catalogue. cli::Run owns it; the steps read it and nothing rewrites it once the catalogue is in.
struct TRunContext {
  TSettings Settings;
  cache::TNameStore TextureNames;  // before Textures: the names outlive the entries that view them
  std::vector<cache::TTexture> Textures;
  output::TFilesBeingRead Catalogue;  // the catalogue read, which no export may replace
};

}  // namespace cli
