#pragma once
// The quality gate of the six matrix arrays of a revision or job work folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/matrix/matrix_models.h"

namespace velotrasan::matrix {

// What the header of an NPY file declares, read without trusting it.
struct NpyDeclaration {
  std::string descr;              // e.g. "<f8", "|O"; a structured type as its literal text
  bool structured = false;        // descr given as a list of fields
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
  std::uint64_t data_offset = 0;
};

// Reads magic, version and the header dict of `path`. Throws ValueError with a
// reason when the file is not an NPY file or its header cannot be read;
// IoError when it cannot be read at all.
NpyDeclaration read_npy_declaration(const fs::path& path);

// The element type name as numpy prints it: "float64", "float32", "int64",
// "bool" for native/little-endian or byte-order-free types, the declared text
// (">f8") otherwise.
std::string dtype_name(const std::string& descr);

// "(3, 3)", "(3,)", "()".
std::string shape_text(const std::vector<std::int64_t>& shape);

// Rows scanned per slice of the memory map.
inline constexpr std::size_t QUALITY_SLICE_ROWS = 256;
// Absolute tolerance of the zero diagonal of the store-to-store arrays.
inline constexpr double DIAGONAL_TOLERANCE = 1e-6;

// Checks the six arrays of `base` in table order for S = store_count and
// D = district_count. A missing file, an unreadable file (including stored
// objects and Fortran order), a wrong shape or a wrong element type fails
// with DataCatalogError; value findings become error samples of the result.
// Every array is read through a read-only memory map in slices of 256 rows;
// pages already scanned are released, so resident memory stays at a slice.
MatrixQuality validate_matrix_files(const fs::path& base, std::int64_t store_count, std::int64_t district_count);

}  // namespace velotrasan::matrix
