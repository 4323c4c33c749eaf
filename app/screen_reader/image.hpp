#pragma once
// Images in memory (leptonica) and their recognition (tesseract).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.hpp"
#include "kv3/base/result.hpp"
#include "output.hpp"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace kv3::screen_reader {

struct PixDeleter {
  void operator()(Pix* pix) const;
};
// A 32-bit RGB image.
using Image = std::unique_ptr<Pix, PixDeleter>;

Image blank_image(Size size);  // black
Size size_of(const Image& image);
// Writes one row of pixels given as 0x00RRGGBB words.
void set_row(Image& image, int y, const uint32_t* rgb);
// A copy brought to `size` (smooth scaling up or down).
Image scaled(const Image& image, Size size);

// The dimensions a PNG or JPEG file gives in its header, read before any
// bitmap exists.
Result<Size> image_header(std::string_view bytes);
// The decoded image, without alpha (blended over white).
Result<Image> decode_image(std::string_view bytes);

// "data:image/jpeg;base64,…" of the image at the preview size; nothing when
// the JPEG would exceed its limit.
Result<std::optional<std::string>> preview_of(const Image& image);

// The English recogniser, loaded once per run.
class Recogniser {
 public:
  // Fails with the text that asks for the language data.
  static Result<std::unique_ptr<Recogniser>> open();
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // The lines of the image, in reading order, each with its words' box.
  // Fails with "Screen recognition timed out." past the deadline.
  Result<std::vector<Line>> read(const Image& image, std::chrono::milliseconds deadline);

 private:
  explicit Recogniser(std::unique_ptr<tesseract::TessBaseAPI> api);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

inline constexpr std::string_view kTimedOut = "Screen recognition timed out.";
inline constexpr std::string_view kNoLanguage =
    "Install Tesseract's English language data (tesseract-ocr-eng) to use screen reading.";

}  // namespace kv3::screen_reader
