#pragma once
// The error kinds of the managed OSRM runtime. OsrmRuntimeError (an engine,
// container tool or environment failure; answered 503) is declared with the
// matrix gate; the refusals below are its sub-kinds.
#include "app/osrm/osrm_runtime_gate.h"

namespace velotrasan::osrm {

// A refusal because of the current state (answered 409).
VELOTRASAN_ERROR_KIND(OsrmConflict, OsrmRuntimeError)
// Something required is missing or not installed (answered 404).
VELOTRASAN_ERROR_KIND(OsrmNotFound, OsrmRuntimeError)
// A dataset build, a digest or an image pull was cancelled.
VELOTRASAN_ERROR_KIND(OsrmCancelled, OsrmRuntimeError)

inline constexpr const char* BUILD_CANCELLED_MESSAGE = "OSRM veri hazırlığı iptal edildi.";

}  // namespace velotrasan::osrm
