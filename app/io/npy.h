#pragma once
// NPY files of little-endian 64-bit floats in C order, one or two dimensions.
//
// Reading maps the file read-only. Before anything is mapped the header is
// parsed and the file size is checked against header and shape, so a damaged
// file fails with NpyFormatError instead of faulting on access. (A file that
// another process truncates while it is mapped can still fault; published
// files are never rewritten.)
//
// Writing produces a version 1.0 header exactly as numpy.save does (padded
// with spaces to a multiple of 64 bytes) through a temporary file that is
// renamed over the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"

namespace velotrasan::io {

namespace fs = std::filesystem;

class NpyFormatError : public ValueError {
public:
  enum class Reason {
    not_npy,              // no NPY magic
    unsupported_version,  // a format version other than 1.0, 2.0, 3.0
    malformed_header,     // the header is not a dict with exactly descr, fortran_order, shape
    unsupported_dtype,    // anything but '<f8' (objects, big-endian, integers, records, ...)
    fortran_order,        // fortran_order True
    unsupported_shape,    // not a tuple of one or two non-negative integers
    shape_overflow,       // the byte count of the shape does not fit 64 bits / the address space
    truncated,            // the file is shorter than header + shape
    trailing_bytes,       // the file is longer than header + shape
    misaligned_data       // the data does not start on an 8-byte boundary
  };
  NpyFormatError(Reason reason, const std::string& message) : ValueError(message), reason_(reason) {}
  const char* kind() const noexcept override { return "NpyFormatError"; }
  Reason reason() const noexcept { return reason_; }

private:
  Reason reason_;
};

using NpyShape = std::vector<std::size_t>;

// Element type of an NPY file: kind 'f' (float), 'i' (signed) or 'u'
// (unsigned integer), its size in bytes and its byte order.
struct NpyDtype {
  char kind = 'f';
  std::size_t size = 8;
  bool big_endian = false;
  // numpy's name of the type: "float64", "int32", "uint8", ...
  std::string name() const;
  bool is_native_float64() const noexcept { return kind == 'f' && size == 8 && !big_endian; }
};

// Which element types a reader accepts: only little-endian float64 (what
// the service writes and the managed catalogs require), or every numeric
// type (floats of 2, 4 or 8 bytes and integers of 1 to 8 bytes, either byte
// order), as older project inputs may hold.
enum class NpyTypes { float64, numeric };

struct NpyHeader {
  int major_version = 1;
  NpyDtype dtype;
  NpyShape shape;
  std::uint64_t data_offset = 0;  // bytes before the first element
  std::uint64_t data_bytes = 0;   // element size x element count
};

// Parses the header at the start of `bytes` (which must hold at least the
// whole header; the data may follow). Throws NpyFormatError.
NpyHeader parse_npy_header(std::string_view bytes, NpyTypes types = NpyTypes::float64);

// How the mapped pages will be read (madvise).
enum class NpyAccess { normal, sequential, random, will_need };

class NpyArray {
public:
  // Throws IoError (cannot open, not a regular file, cannot map) or
  // NpyFormatError.
  static NpyArray open(const fs::path& path, NpyAccess access = NpyAccess::normal);

  NpyArray(NpyArray&& other) noexcept;
  NpyArray& operator=(NpyArray&& other) noexcept;
  NpyArray(const NpyArray&) = delete;
  NpyArray& operator=(const NpyArray&) = delete;
  ~NpyArray();

  const NpyShape& shape() const noexcept { return shape_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // A one-dimensional array reads as one column: rows() = length, cols() = 1.
  std::size_t rows() const noexcept { return shape_[0]; }
  std::size_t cols() const noexcept { return shape_.size() == 2 ? shape_[1] : 1; }
  std::size_t size() const noexcept { return size_; }

  // All elements in C order.
  std::span<const double> values() const noexcept { return {data_, size_}; }
  // Row i (cols() values); ValueError when i >= rows().
  std::span<const double> row(std::size_t i) const;
  // Rows [begin, end) as one contiguous block; ValueError unless
  // begin <= end <= rows().
  std::span<const double> rows(std::size_t begin, std::size_t end) const;
  // Element (i, j); ValueError when out of range.
  double at(std::size_t i, std::size_t j = 0) const;

  // Changes the access advice for the whole mapping.
  void advise(NpyAccess access) const;

  // Working arrays of a computation: an existing file mapped read-write, so
  // that values are written in place and reach the file without the array
  // ever being held in memory. Same refusals as open().
  static NpyArray open_writable(const fs::path& path);
  bool writable() const noexcept { return writable_; }
  // All elements in C order, for writing; ValueError unless open_writable.
  std::span<double> mutable_values();
  // Writes the mapped changes back and forces the file to disk (msync, then
  // fsync of the file opened anew); IoError on failure. Nothing for a
  // read-only array.
  void sync() const;

private:
  NpyArray() = default;
  static NpyArray map_file(const fs::path& path, NpyAccess access, bool writable);
  void release() noexcept;

  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
  NpyShape shape_{0};
  bool writable_ = false;
  fs::path path_;
};

// A one- or two-dimensional NPY file of any numeric element type, read by
// blocks of rows converted to float64 (nothing is mapped or held whole).
// Error messages name the file by its name only, never by its full path.
class NpyNumericReader {
public:
  // Throws IoError or NpyFormatError.
  static NpyNumericReader open(const fs::path& path);
  NpyNumericReader(NpyNumericReader&& other) noexcept;
  NpyNumericReader& operator=(NpyNumericReader&&) = delete;
  NpyNumericReader(const NpyNumericReader&) = delete;
  ~NpyNumericReader();

  const NpyShape& shape() const noexcept { return header_.shape; }
  const NpyDtype& dtype() const noexcept { return header_.dtype; }
  std::size_t ndim() const noexcept { return header_.shape.size(); }
  std::size_t rows() const noexcept { return header_.shape[0]; }
  std::size_t cols() const noexcept { return header_.shape.size() == 2 ? header_.shape[1] : 1; }
  // Rows [begin, end) as float64 values in C order; ValueError unless
  // begin <= end <= rows(), IoError when the file cannot be read.
  std::vector<double> read_rows(std::size_t begin, std::size_t end) const;

private:
  NpyNumericReader(int fd, NpyHeader header, std::string name)
      : fd_(fd), header_(std::move(header)), name_(std::move(name)) {}
  int fd_ = -1;
  NpyHeader header_;
  std::string name_;
};

// Copies an NPY file of any numeric element type to `target` as a
// little-endian float64 file (byte for byte when it already is one).
// Throws what NpyNumericReader and the writers throw.
void copy_npy_as_float64(const fs::path& source, const fs::path& target);

// The exact version 1.0 header numpy.save writes for a float64 C-order array
// of `shape` (one or two dimensions); its length is a multiple of 64.
std::string npy_header(const NpyShape& shape);

// Writes `values` (C order, as many as the shape holds; ValueError otherwise).
void write_npy(const fs::path& target, std::span<const double> values, const NpyShape& shape);

// Receives the rows of a streaming write, in order.
class NpyRowSink {
public:
  // ValueError when `row` does not hold cols() values or all rows are written.
  void write_row(std::span<const double> row);
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t rows_written() const noexcept { return written_; }

private:
  friend void write_npy_rows(const fs::path&, std::size_t, std::size_t,
                             const std::function<void(NpyRowSink&)>&);
  NpyRowSink(std::FILE* file, std::size_t rows, std::size_t cols, const fs::path& path)
      : file_(file), rows_(rows), cols_(cols), path_(path) {}
  std::FILE* file_;
  std::size_t rows_;
  std::size_t cols_;
  std::size_t written_ = 0;
  const fs::path& path_;
};

// Writes a rows x cols array without holding it: `produce` hands every row to
// the sink, in order; it must write exactly `rows` rows (ValueError
// otherwise, and the target is left untouched).
void write_npy_rows(const fs::path& target, std::size_t rows, std::size_t cols,
                    const std::function<void(NpyRowSink&)>& produce);

}  // namespace velotrasan::io
