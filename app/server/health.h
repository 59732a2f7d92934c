#pragma once
#include "app/core/config.h"
#include "app/core/models.h"

namespace velotrasan {

// The five checks of the service's own health; never throws.
HealthResponse system_health(const Settings& settings);

}  // namespace velotrasan
