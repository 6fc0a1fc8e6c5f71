// The spatial summary of one node: the vertex mean of its geometry and the
// box of its vertices, latitude before longitude. The box is the plain
// minimum and maximum of the coordinates; it never wraps across the
// antimeridian. A node without a geometry that has a vertex has none.
#pragma once

namespace quendal {

struct SpatialMeta {
  double centroid_lat = 0.0;
  double centroid_lon = 0.0;
  double bbox_min_lat = 0.0;
  double bbox_min_lon = 0.0;
  double bbox_max_lat = 0.0;
  double bbox_max_lon = 0.0;

  // The box is one point (every vertex at the same place).
  bool is_point() const { return bbox_min_lat == bbox_max_lat && bbox_min_lon == bbox_max_lon; }
};

}  // namespace quendal
