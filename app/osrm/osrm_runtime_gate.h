#pragma once
// What matrix jobs ask of the managed OSRM runtime: that no dataset build is
// in progress, that the engine is ready for matrix work (and which dataset it
// serves), and that it still serves the dataset a job started with.
#include <optional>
#include <string>

#include "app/core/errors.h"

namespace velotrasan::osrm {

// A refusal of the managed OSRM runtime (engine stopped or changed, a build
// in progress). Matrix jobs failing with it may be resumed later.
VELOTRASAN_ERROR_KIND(OsrmRuntimeError, Error)

class MatrixRuntimeGate {
public:
  virtual ~MatrixRuntimeGate() = default;
  // OsrmRuntimeError while a dataset build is in progress.
  virtual void assert_build_idle() = 0;
  // The fingerprint of the dataset the engine serves; OsrmRuntimeError when
  // the engine is not ready for matrix work.
  virtual std::optional<std::string> assert_matrix_ready() = 0;
  // OsrmRuntimeError unless the engine serves the dataset `expected`.
  virtual void assert_job_fingerprint(const std::optional<std::string>& expected) = 0;
};

}  // namespace velotrasan::osrm
