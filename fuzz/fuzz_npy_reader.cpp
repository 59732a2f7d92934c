// Feeds arbitrary bytes to the NPY reader through a file, as the catalog
// opens matrices: every input must either open and read back consistently or
// fail with NpyFormatError, never crash or fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "app/io/npy.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/velotrasan-fuzz-npy-" + std::to_string(::getpid()) + ".npy";
  }();
  return path;
}

void remove_scratch() { std::remove(scratch_path().c_str()); }

void write_input(const std::uint8_t* data, std::size_t size) {
  // Registered after the path exists, so it runs before the path is destroyed.
  [[maybe_unused]] static const bool cleanup = (scratch_path(), std::atexit(remove_scratch) == 0);
  std::FILE* file = std::fopen(scratch_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velotrasan::io;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool header_ok = false;
  try {
    const NpyHeader header = parse_npy_header(bytes);
    header_ok = header.data_offset + header.data_bytes == size;
  } catch (const NpyFormatError&) {
  }

  write_input(data, size);
  try {
    const NpyArray array = NpyArray::open(scratch_path());
    if (!header_ok) std::abort();  // the file reader accepted what the byte parser refused
    double sum = 0;
    for (std::size_t i = 0; i < array.rows(); ++i)
      for (double v : array.row(i)) sum += v;
    if (array.size() > 0) sum += array.at(array.rows() - 1, array.cols() - 1);
    if (array.rows(0, array.rows()).size() != array.size()) std::abort();
    volatile double sink = sum;
    (void)sink;
  } catch (const NpyFormatError&) {
    if (header_ok) std::abort();  // the byte parser accepted what the file reader refused
  }
  return 0;
}
