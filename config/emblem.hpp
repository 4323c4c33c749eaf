#pragma once
// The program's emblem, drawn at any size: a dark-green badge in a gold ring
// with a radio-wave mark. The window icon and the packaged PNG icons are both
// made from this one drawing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kv3::config {

inline std::vector<uint8_t> draw_emblem(int size) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  const int ss = 4;  // samples per axis
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          // Coordinates in [-1, 1], y up.
          const double u = ((x + (sx + 0.5) / ss) / size) * 2 - 1;
          const double v = 1 - ((y + (sy + 0.5) / ss) / size) * 2;
          const double r = std::hypot(u, v);
          double c[4] = {0, 0, 0, 0};
          if (r <= 0.96) {
            if (r >= 0.80) {  // gold ring
              c[0] = 0.84; c[1] = 0.74; c[2] = 0.49; c[3] = 1;
            } else {  // badge, lighter towards the top-left
              const double t = std::clamp(0.5 + 0.5 * (v - u) / 1.6, 0.0, 1.0);
              c[0] = 0.13 + 0.08 * t; c[1] = 0.22 + 0.10 * t; c[2] = 0.15 + 0.08 * t; c[3] = 1;
              // Radio-wave mark: a mast dot and three arcs opening upwards.
              const double du = u, dv = v + 0.30;
              const double d = std::hypot(du, dv);
              const double angle = std::atan2(dv, du);
              const bool in_fan = angle > 0.55 && angle < 2.59;
              bool mark = d < 0.11;
              for (double ring : {0.28, 0.45, 0.62})
                if (in_fan && std::abs(d - ring) < 0.055) mark = true;
              if (mark) { c[0] = 0.89; c[1] = 0.90; c[2] = 0.83; }
            }
          }
          for (int k = 0; k < 4; ++k) acc[k] += c[k] * (k == 3 ? 1 : c[3]);
        }
      }
      const double n = ss * ss;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      const double a = acc[3] / n;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::lround(255 * (a > 0 ? acc[k] / n / a : 0)));
      p[3] = static_cast<uint8_t>(std::lround(255 * a));
    }
  }
  return rgba;
}

}  // namespace kv3::config
