// Writes the seed inputs of fuzz_network_workbook into a folder: the tests'
// network workbooks (the built fixture, the copy saved by LibreOffice Calc),
// the hostile workbooks (the shared-string bomb of about 2.6 MB, a text padded
// past the raw text limit), and a store sheet and a shared strings part for
// the part modes. Each seed starts with its mode byte.
//
//   seed_network_corpus <corpus folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/files.h"
#include "app/io/text_cells.h"
#include "tests/network/hostile_workbooks.h"

int main(int argc, char** argv) {
  using namespace velotrasan;
  using namespace velotrasan::testing;
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_network_corpus <corpus folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  auto seed = [&](const std::string& name, char mode, const std::string& bytes) {
    atomic_write_bytes(folder / ("seed-" + name), std::string(1, mode) + bytes);
  };
  seed("template-fixture", '\0', network_workbook(NetworkBook{}));
  seed("template-libreoffice", '\0',
       read_file(fs::path(VELOTRASAN_SOURCE_DIR) / "tests/network/fixtures/network_template_libreoffice.xlsx"));
  seed("shared-string-bomb", '\0', shared_string_bomb_workbook());
  NetworkBook padded;
  padded.stores[1][1] = "Mağaza" + std::string(io::MAX_RAW_CELL_TEXT_BYTES, ' ') + "x";
  seed("padded-text", '\0', network_workbook(padded));
  seed("store-sheet", '\1', sheet_part(NetworkBook{}.stores, true));
  seed("shared-strings", '\2', io::test_support::shared_strings_xml({"M1", "Mağaza 1", "İstanbul", "Kadıköy"}));
  std::printf("seeds written to %s\n", folder.c_str());
  return 0;
}
