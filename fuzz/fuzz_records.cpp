// Feeds arbitrary text to the decoders of the records peers send us (register body and
// answer, announcement datagram, prepare-upload body). Whatever the text, decoding either
// fails with MappingError or gives a record whose encoding decodes again. For records
// without files that gives back an equal record with the same hash. A FileDto is sent with
// the MIME type of its name rather than the kind it arrived with, so records holding files
// only promise that their encoding settles after one pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "model/dto/file_dto.hpp"
#include "model/dto/multicast_dto.hpp"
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
  return 0;
}
