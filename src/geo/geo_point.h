// A geographic point as every plan step and spatial routine holds it:
// latitude first, then longitude, both in degrees. Only GeoJSON texts list
// longitude first; their readers swap the two.
#pragma once

namespace quendal {

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
};

}  // namespace quendal
