#pragma once
// The io tests' scratch folder is the shared temporary test folder.
#include "tests/support/temp_dir.h"

namespace velotrasan::io::test_support {

using ScratchDir = velotrasan::testing::TempDir;

}  // namespace velotrasan::io::test_support
