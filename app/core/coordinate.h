#pragma once
// A point on the earth as the master data and the routing engine see it.

namespace velotrasan {

// Decimal degrees (WGS 84).
struct Coordinate {
  double latitude = 0.0;
  double longitude = 0.0;
};

}  // namespace velotrasan
