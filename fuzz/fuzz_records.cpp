// Feeds arbitrary text to the decoders of the records peers send us (register body and
// answer, announcement datagram, prepare-upload body). Whatever the text, decoding either
// fails with MappingError or gives a record whose encoding decodes again. For records
// without files that gives back an equal record with the same hash. A FileDto is sent with
// the MIME type of its name rather than the kind it arrived with, so records holding files
// only promise that their encoding settles after one pass.
// The prepare-upload body is also read as the receiver reads it, in pieces as it arrives; that
// must come to the same outcome as decoding it whole, but where a key repeats among the files
// (read in pieces, every entry counts; decoded whole, the last of them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "model/dto/file_dto.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/dto/prepare_upload_reader.hpp"
#include "model/dto/prepare_upload_request_dto.hpp"
#include "model/dto/register_dto.hpp"
#include "model/mapping/mapping.hpp"

namespace {

template <class T, bool kExactRoundTrip>
void decodeAndRoundTrip(std::string_view text) {
  T record;
  try {
    record = skiffline::decodeJsonText<T>(text);
  } catch (const skiffline::MappingError&) {
    return;
  }
  const std::string encoded = boost::json::serialize(skiffline::toJson(record));
  const T again = skiffline::decodeJsonText<T>(encoded);  // must not throw
  const bool same =
      kExactRoundTrip ? again == record && skiffline::hashCode(again) == skiffline::hashCode(record)
                      : boost::json::serialize(skiffline::toJson(again)) == encoded;
  if (!same) {
    std::fprintf(stderr, "round trip changed the record:\n  %s\n  %s\nencoded: %s\n",
                 skiffline::toString(record).c_str(), skiffline::toString(again).c_str(),
                 encoded.c_str());
    std::abort();
  }
}

void readInPiecesAsDecodedWhole(std::string_view text) {
  std::vector<skiffline::FileDto> files;
  skiffline::PrepareUploadReader reader({
      .file = [&files](skiffline::FileDto file) { files.push_back(std::move(file)); },
      .restart = [&files] { files.clear(); },
  });
  std::optional<skiffline::InfoRegisterDto> info;
  try {
    // Pieces of every size from 1 up, so keys, strings and numbers are cut everywhere.
    for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, ++piece)
      reader.write(text.substr(at, piece));
    info = reader.finish();
  } catch (const skiffline::MappingError&) {
  }
  std::optional<skiffline::PrepareUploadRequestDto> whole;
  try {
    whole = skiffline::decodeJsonText<skiffline::PrepareUploadRequestDto>(text);
  } catch (const skiffline::MappingError&) {
  }
  bool same = info.has_value() == whole.has_value() || (whole && !info);
  if (info && whole) {
    same = *info == whole->info;
    if (same && files.size() == whole->files.size()) {
      std::size_t i = 0;
      for (const auto& [key, file] : whole->files) same = same && files[i++] == file;
    }
  }
  if (!same) {
    std::fprintf(stderr, "read in pieces: %s; decoded whole: %s\n", info ? "a request" : "failed",
                 whole ? "a request" : "failed");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  skiffline::registerFileDtoMapper();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeAndRoundTrip<skiffline::RegisterDto, true>(text);
  decodeAndRoundTrip<skiffline::MulticastDto, true>(text);
  decodeAndRoundTrip<skiffline::PrepareUploadRequestDto, false>(text);
  readInPiecesAsDecodedWhole(text);
  return 0;
}
