/*
 * Wraps leptonica bitmaps and a tesseract engine, so that encoded files or rows of pixels become
 * recognised lines and bitmaps become JPEG previews. For a file, image_header gives the size
 * before decode_image allocates a bitmap, which lets the caller refuse it in between. An Image
 * owns its bitmap and is null when making it failed, so it must be tested before the other
 * functions use it. A Recogniser comes from open and keeps its loaded engine across read calls,
 * each of which clears the engine's image and results before it returns.
 */
#include "image.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "kv3/base/crypto.hpp"

namespace kv3::screen_reader {

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

namespace {

const l_uint8* bytes_of(std::string_view text) { return reinterpret_cast<const l_uint8*>(text.data()); }

// Leptonica's own messages would only reach the discarded error stream.
struct Quiet {
  // The file-scope object below runs this once, during static initialisation; the setting holds
  // for the whole process.
  Quiet() { setMsgSeverity(L_SEVERITY_NONE); }
} quiet;

constexpr std::string_view kNotAnImage = "The image is not a PNG or JPEG file.";

}  // namespace

Image blank_image(Size size) {
  Image image(pixCreate(size.width, size.height, 32));
  if (image) pixSetSpp(image.get(), 3);
  return image;
}

Size size_of(const Image& image) { return {pixGetWidth(image.get()), pixGetHeight(image.get())}; }

// y must lie within the image and rgb must hold as many words as the image is wide; neither is
// checked.
void set_row(Image& image, int y, const uint32_t* rgb) {
  l_uint32* row = pixGetData(image.get()) + static_cast<ptrdiff_t>(y) * pixGetWpl(image.get());
  const int width = pixGetWidth(image.get());
  // Leptonica keeps red in the top byte of a pixel word, so 0x00123456 is stored as 0x12345600.
  // The mask drops whatever the caller's top byte holds.
  for (int x = 0; x < width; ++x) row[x] = (rgb[x] & 0xFFFFFFu) << 8;
}

Image scaled(const Image& image, Size size) { return Image(pixScaleToSize(image.get(), size.width, size.height)); }

Result<Size> image_header(std::string_view bytes) {
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (bytes.size() < 12 || pixReadHeaderMem(bytes_of(bytes), bytes.size(), &format, &width, &height, &bps, &spp,
                                            &colormap) != 0)
    return fail(std::string(kNotAnImage));
  // Leptonica also reads headers of other formats, such as BMP or TIFF. They are turned away here
  // and not in decode_image, so the header call has to come first.
  if (format != IFF_PNG && format != IFF_JFIF_JPEG) return fail(std::string(kNotAnImage));
  return Size{width, height};
}

Result<Image> decode_image(std::string_view bytes) {
  Image decoded(pixReadMem(bytes_of(bytes), bytes.size()));
  if (!decoded) return fail(std::string(kNotAnImage));
  // Grey and palette images are widened, since the rest works on 32-bit pixels. The new bitmap is
  // made before reset releases the old one.
  if (pixGetDepth(decoded.get()) != 32) decoded.reset(pixConvertTo32(decoded.get()));
  if (decoded && pixGetSpp(decoded.get()) == 4) decoded.reset(pixRemoveAlpha(decoded.get()));
  if (!decoded) return fail(std::string(kNotAnImage));
  pixSetSpp(decoded.get(), 3);
  return decoded;
}

Result<std::optional<std::string>> preview_of(const Image& image) {
  const Size from = size_of(image);
  const Size to = preview_size(from);
  Image reduced;
  // reduced stays null when the size already fits, and the encoder below then takes the original
  // without a copy.
  if (to.width != from.width || to.height != from.height) {
    reduced = scaled(image, to);
    if (!reduced) return fail("The preview could not be made.");
  }
  l_uint8* jpeg = nullptr;
  size_t length = 0;
  if (pixWriteMemJpeg(&jpeg, &length, reduced ? reduced.get() : image.get(), 0, 0) != 0 || !jpeg)
    return fail("The preview could not be made.");
  std::optional<std::string> url;
  // The limit applies to the JPEG bytes, not to the URL: 1,200,000 bytes become 1,600,000 base64
  // characters plus the prefix. Above it the result is an empty optional, which is not a failure.
  if (length <= kMaxPreviewJpegBytes)
    url = "data:image/jpeg;base64," + base64_encode(std::string_view(reinterpret_cast<char*>(jpeg), length));
  // Leptonica allocated the buffer, so it is released here whether or not a URL was built.
  lept_free(jpeg);
  return url;
}

Recogniser::Recogniser(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
Recogniser::~Recogniser() {
  if (api_) api_->End();
}

Result<std::unique_ptr<Recogniser>> Recogniser::open() {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // With a null path tesseract looks for the language data in its own default place; any failure
  // to start is reported as missing data.
  if (api->Init(nullptr, "eng") != 0) return fail(std::string(kNoLanguage));
  api->SetVariable("debug_file", "/dev/null");
  return std::unique_ptr<Recogniser>(new Recogniser(std::move(api)));
}

Result<std::vector<Line>> Recogniser::read(const Image& image, std::chrono::milliseconds deadline) {
  api_->SetImage(image.get());
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(static_cast<int32_t>(deadline.count()));
  const int status = api_->Recognize(&monitor);
  // Tested before status, so a run that passed its deadline is reported as timed out whatever
  // status it returned.
  if (monitor.deadline_exceeded()) {
    api_->Clear();
    return fail(std::string(kTimedOut));
  }
  if (status != 0) {
    api_->Clear();
    return fail("The screen text could not be recognised.");
  }

  // Words grouped by the text line they stand in; a line's box is the union
  // of its words' boxes.
  std::vector<Line> lines;
  bool open_line = false;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      // Only the flag changes here. The line is added with its first usable word, so a line whose
      // words are all skipped leaves no empty entry.
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) open_line = false;
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!word || word[0] == '\0') continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      if (!open_line) {
        lines.push_back({word.get(), left, top, right - left, bottom - top});
        open_line = true;
        continue;
      }
      Line& line = lines.back();
      // The far edges are taken before x and y move, because width and height count from the old
      // corner. A line at x 10 of width 20 joined by a word from 25 to 50 gets right edge 50 and
      // width 40.
      const int line_right = std::max(line.x + line.width, right), line_bottom = std::max(line.y + line.height, bottom);
      line.x = std::min(line.x, left);
      line.y = std::min(line.y, top);
      line.width = line_right - line.x;
      line.height = line_bottom - line.y;
      line.text += ' ';
      line.text += word.get();
    } while (it->Next(tesseract::RIL_WORD));
  }
  // The iterator reads the engine's results, so it goes before Clear discards them.
  it.reset();
  api_->Clear();
  return lines;
}

}  // namespace kv3::screen_reader
