/*
 * Carries out one reading from mode to JSON line. Watch modes capture, enlarge and recognise each
 * HUD area in turn and return region texts; other modes obtain one image, from the screen or a
 * file, and return its lines with a preview. Both check the cheap conditions first and load the
 * recogniser only once there is something to read. A failure gets its step number where it is
 * raised and passes up unchanged to run, which makes it the failure output. Losing the foreground
 * is an ordinary result for a watch but a failure for the other screen modes.
 */
#include "reader.hpp"

#include <ctime>
#include <thread>

#include "geometry.hpp"
#include "image.hpp"
#include "kv3/base/files.hpp"
#include "output.hpp"
#include "screen.hpp"

namespace kv3::screen_reader {
namespace {

using namespace std::chrono_literals;
using Stopwatch = std::chrono::steady_clock;

// Applies to each area separately, so watch-mining with its two areas may spend up to twice this
// in recognition.
constexpr auto kWatchDeadline = 6000ms;
constexpr auto kReadDeadline = 8000ms;

// Where a failure was raised: the number follows its text as
// " (reader step N)", so a report names the place.
enum Step : int {
  kUnknownWatch = 1,
  kWatchDisplay = 2,
  kWatchWindowUnreadable = 3,
  kWatchWindowSize = 4,
  kWatchNoLanguage = 5,
  kWatchCopy = 6,
  kWatchScale = 7,
  kWatchRecognise = 8,
  kReadDisplay = 20,
  kReadOwnerUnknown = 21,
  kReadNotInFront = 22,
  kReadWindowUnreadable = 23,
  kReadWindowSize = 24,
  kReviewTooLarge = 25,
  kLostBeforeCopy = 26,
  kReadCopy = 27,
  kLostAfterCopy = 28,
  kNoImagePath = 30,
  kImageFile = 31,
  kImageTooLarge = 32,
  kImageHeader = 33,
  // Raised from two places: for a file on its header's dimensions, and for a capture on the copied
  // image.
  kReadingLimit = 34,
  kImageDecode = 35,
  kOcrReduce = 36,
  kReadNoLanguage = 37,
  kReadRecognise = 38,
  kPreviewLimit = 39,
  kPreview = 40,
  kUnexpected = 50,
};

Failure raise(Step step, std::string_view text) { return fail(with_step(std::string(text), step)); }

// Wall-clock time for sampledAt. Durations use the steady clock instead, so a change of the system
// time cannot distort them.
int64_t unix_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t elapsed_ms(Stopwatch::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Stopwatch::now() - started).count();
}

constexpr std::string_view kWindowUnreadable = "The game window could not be read.";
constexpr std::string_view kWindowSize = "The game window is minimized or unavailable.";

Result<std::string> watch(const RunOptions& options, Stopwatch::time_point started) {
  auto areas = watch_areas(options.mode);
  if (!areas) return raise(kUnknownWatch, "Unknown screen watch.");
  auto screen = Screen::open();
  if (!screen) return raise(kWatchDisplay, screen.error());

  const unsigned long game = (*screen)->active_window();
  // An owner that cannot be determined also ends here as not in front, whereas capture_game
  // reports it as a failure of its own.
  if ((*screen)->owner_of(game) != Screen::Owner::Game) return not_in_front_output(options.mode);
  auto client = (*screen)->client_area(game);
  if (!client) return raise(kWatchWindowUnreadable, kWindowUnreadable);
  // A window that is not viewable arrives as 0 × 0 and is stopped here.
  if (!client_size_usable({client->width, client->height})) return raise(kWatchWindowSize, kWindowSize);

  auto recogniser = Recogniser::open();
  if (!recogniser) return raise(kWatchNoLanguage, recogniser.error());

  std::vector<Region> regions;
  for (const WatchArea& area : *areas) {
    auto rect = watch_rect(*client, area);
    // An area that is too small is skipped without a failure, so the output may hold fewer regions
    // than the mode has areas, or none.
    if (!rect) continue;
    auto shot = (*screen)->copy(*rect);
    if (!shot) return raise(kWatchCopy, shot.error());
    // Asked after the copy, because another window may have covered the area meanwhile. The whole
    // run is then dropped, including regions already recognised.
    if (!(*screen)->still_in_front(game)) return not_in_front_output(options.mode);
    const int factor = upscale_factor(rect->height);
    // At factor 1 the shot is moved, not copied, and must not be used afterwards. A "target" area
    // 497 pixels high has factor 2, so 538 × 497 becomes 1076 × 994.
    Image image = factor == 1 ? std::move(*shot) : scaled(*shot, {rect->width * factor, rect->height * factor});
    if (!image) return raise(kWatchScale, "The screen area could not be enlarged.");
    auto lines = (*recogniser)->read(image, kWatchDeadline);
    if (!lines) return raise(kWatchRecognise, lines.error());
    regions.push_back({std::string(area.name), joined_text(*lines)});
  }
  // sampledAt is taken here, after the last area was recognised, not when the first was copied.
  return watching_output(options.mode, unix_seconds(), regions, elapsed_ms(started));
}

// The client area of the game in front (or its top-right corner for
// `stats`), copied while the game stays in front.
Result<Image> capture_game(const RunOptions& options) {
  auto screen = Screen::open();
  if (!screen) return raise(kReadDisplay, screen.error());
  const unsigned long game = (*screen)->active_window();
  switch ((*screen)->owner_of(game)) {
    case Screen::Owner::Unknown:
      return raise(kReadOwnerUnknown, "The program of the window in front could not be found.");
    case Screen::Owner::NotGame:
      return raise(kReadNotInFront, "Bring Star Citizen to the foreground. No screen was read.");
    case Screen::Owner::Game:
      break;
  }
  auto client = (*screen)->client_area(game);
  if (!client) return raise(kReadWindowUnreadable, kWindowUnreadable);
  const Size client_size{client->width, client->height};
  if (!client_size_usable(client_size)) return raise(kReadWindowSize, kWindowSize);

  Rect crop = *client;
  // The stats corner is at most 900 × 450, so the pixel limit is tested only for a whole client
  // area: 3840 × 2160 is 8,294,400 pixels and passes, 7680 × 4320 is 33,177,600 and does not.
  if (is_stats_mode(options.mode))
    crop = stats_crop(*client);
  else if (too_large_for_review(client_size))
    return raise(kReviewTooLarge, "Choose a smaller game window or import a screenshot.");

  // The two focus checks bracket the copy. The first avoids copying another program's window; the
  // second discards a shot during which the focus changed.
  if (!(*screen)->still_in_front(game)) return raise(kLostBeforeCopy, "The game lost focus. No screen was read.");
  auto shot = (*screen)->copy(crop);
  if (!shot) return raise(kReadCopy, shot.error());
  if (!(*screen)->still_in_front(game))
    return raise(kLostAfterCopy, "The game lost focus. The reading was discarded.");
  return std::move(*shot);
}

// The image file the user picked, decoded once its header is within limits.
Result<Image> load_image_file(const RunOptions& options) {
  constexpr std::string_view kTooLarge = "Choose an image smaller than 12 MB.";
  if (!options.image_path || options.image_path->empty()) return raise(kNoImagePath, kTooLarge);
  auto file = read_file_limited(*options.image_path, kMaxImageFileBytes);
  if (!file.ok()) {
    if (file.failure->kind == ReadError::TooLarge) return raise(kImageTooLarge, kTooLarge);
    return raise(kImageFile, file.failure->detail);
  }
  auto header = image_header(*file.bytes);
  if (!header) return raise(kImageHeader, header.error());
  // Must stay ahead of decode_image: a small compressed file can declare dimensions whose bitmap
  // would take far more memory than the file.
  if (!image_within_reading_limit(*header)) return raise(kReadingLimit, "Image dimensions exceed the reading limit.");
  auto image = decode_image(*file.bytes);
  if (!image) return raise(kImageDecode, image.error());
  return image;
}

Result<std::string> read_once(const RunOptions& options, Stopwatch::time_point started) {
  const bool from_file = is_image_mode(options.mode);
  // The wait comes before the display is opened, so the window in front is looked up only after
  // the user had time to switch. Other modes start at once.
  if (is_stats_mode(options.mode) || is_review_mode(options.mode)) std::this_thread::sleep_for(options.settle);
  auto image = from_file ? load_image_file(options) : capture_game(options);
  if (!image) return image.failure();
  const Size size = size_of(*image);
  // Still needed after the review limit, which counts pixels only: a client of 16,000 × 1,000
  // passes there but is over 10,000 wide. Files were already tested on their header.
  if (!from_file && !image_within_reading_limit(size))
    return raise(kReadingLimit, "Image dimensions exceed the reading limit.");

  // Brought within the recogniser's limit before it sees the image.
  Image reduced;
  // A capture of 8192 × 1024 is read at 4096 × 512, and the line boxes in the output are then in
  // pixels of that reduced image.
  const Size ocr = ocr_size(size);
  if (ocr.width != size.width || ocr.height != size.height) {
    reduced = scaled(*image, ocr);
    if (!reduced) return raise(kOcrReduce, "The image could not be reduced for reading.");
  }
  auto recogniser = Recogniser::open();
  if (!recogniser) return raise(kReadNoLanguage, recogniser.error());
  auto lines = (*recogniser)->read(reduced ? reduced : *image, kReadDeadline);
  if (!lines) return raise(kReadRecognise, lines.error());

  if (!image_within_preview_limit(size)) return raise(kPreviewLimit, "Image dimensions exceed the limit.");
  // Made from the full image, not the reduced one. A JPEG over its limit leaves the preview null,
  // while an encoding error fails the whole reading even though the text was recognised.
  auto preview = preview_of(*image);
  if (!preview) return raise(kPreview, preview.error());
  return reading_output(options.mode, unix_seconds(), *lines, *preview, elapsed_ms(started));
}

}  // namespace

std::string run(const RunOptions& options) {
  const auto started = Stopwatch::now();
  try {
    auto line = is_watch_mode(options.mode) ? watch(options, started) : read_once(options, started);
    return line ? *line : failure_output(options.mode, line.error());
  } catch (const std::exception& e) {
    // An exception from any step is turned into output here, under one number of its own, so the
    // program still prints its JSON line.
    return failure_output(options.mode, with_step(e.what(), kUnexpected));
  }
}

}  // namespace kv3::screen_reader
