// Writes the packaging icons from the emblem drawing that the window icon
// uses too: kv3-icons/32x32.png, 128x128.png, 128x128@2x.png (256 px) and
// icon.ico (16, 24, 32, 48, 64 and 256 px, PNG-compressed entries).
//   kv3_make_icons <kv3-icons folder>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config/emblem.hpp"

namespace {

// Renders the emblem at several pixel sizes and encodes each bitmap as a PNG in memory, using zlib
// for compression and checksums. The ICO builder reuses the same PNG encoder and places a
// directory in front of the images. Byte order matters: PNG fields are big-endian, ICO fields
// little-endian, so each format has its own integer writers.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, while the length counts the data
  // alone.
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string png_of(int size) {
  const auto rgba = kv3::config::draw_emblem(size);
  std::string raw;
  for (int y = 0; y < size; ++y) {
    // Each row starts with its filter byte, so a 32 px image gives 32 * (1 + 128) = 4128 raw
    // bytes.
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<size_t>(y) * size * 4]), static_cast<size_t>(size) * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  // compress2 replaced the worst-case bound in packed_size with the real length; drop the unused
  // tail.
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<uint32_t>(size));
  put32(header, static_cast<uint32_t>(size));
  // The explicit length keeps the zero bytes, which would otherwise end the string after two.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

void put16le(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32le(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out += static_cast<char>((v >> s) & 0xff);
}

std::string ico_of(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(png_of(s));
  std::string ico;
  put16le(ico, 0);
  put16le(ico, 1);
  put16le(ico, static_cast<uint16_t>(sizes.size()));
  // Image data begins after the 6-byte header and 16 bytes per entry: six sizes give 6 + 96 = 102.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Width and height are single bytes, so 256 is stored as 0.
    ico += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    ico += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    ico += '\0';
    ico += '\0';
    put16le(ico, 1);
    put16le(ico, 32);
    put32le(ico, static_cast<uint32_t>(images[i].size()));
    put32le(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // Must follow the directory's order, since the offsets were summed that way.
  for (auto& img : images) ico += img;
  return ico;
}

bool write(const std::string& path, const std::string& bytes) {
  // Binary mode prevents newline translation from corrupting the image bytes.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kv3_make_icons <kv3-icons folder>\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Stops at the first failed write, leaving earlier files in place.
  bool ok = write(dir + "/32x32.png", png_of(32)) && write(dir + "/128x128.png", png_of(128)) &&
            write(dir + "/128x128@2x.png", png_of(256)) && write(dir + "/icon.ico", ico_of({16, 24, 32, 48, 64, 256}));
  return ok ? 0 : 1;
}
