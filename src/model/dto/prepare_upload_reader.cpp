#include "model/dto/prepare_upload_reader.hpp"

#include <array>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "model/dto/prepare_upload_request_dto.hpp"

namespace skiffline {
namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::string_view kFilesKey = "files";

// The parse events of the whole request. Those of each file of the outermost "files" object
// build that file alone, which is decoded and handed on when it is complete; everything else
// builds the rest of the request, where that "files" stands as an empty object.
class Handler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit Handler(PrepareUploadReader::Sink sink)
      : _sink(std::move(sink)), _fileMemory(_fileBuffer.data(), _fileBuffer.size()) {
    _rest.reset();
    _file.reset(&_fileMemory);
  }

  json::value release() { return _rest.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (_files == Files::named && _depth == 1) {
      // The outermost "files": its members are read one by one from here on.
      _files = Files::open;
      _sink.restart();
    } else {
      valueBegins();
    }
    ++_depth;
    return true;
  }
  bool on_object_end(std::size_t members, error_code&) {
    --_depth;
    if (_files == Files::open && _depth == 1) {
      _files = Files::none;
      _rest.push_object(0);
      return true;
    }
    stack().push_object(members);
    valueEnded();
    return true;
  }
  bool on_array_begin(error_code&) {
    valueBegins();
    ++_depth;
    return true;
  }
  bool on_array_end(std::size_t elements, error_code&) {
    --_depth;
    stack().push_array(elements);
    valueEnded();
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    noteKey(part);
    if (!atFileKey()) stack().push_chars(part);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, error_code&) {
    noteKey(part);
    if (atFileKey()) {
      // As a map of records takes it: a type tag is no file.
      if (_key == detail::kTypeTagKey)
        throw MappingError("A type tag \"__type\" is only allowed on a record.").within(".files");
    } else {
      stack().push_key(part);
      if (_depth == 1 && _key == kFilesKey) _files = Files::named;
    }
    _key.clear();
    _keyCut = false;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    valueBegins();
    stack().push_chars(part);
    return true;
  }
  bool on_string(json::string_view part, std::size_t, error_code&) {
    valueBegins();
    stack().push_string(part);
    valueEnded();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t number, json::string_view, error_code&) {
    return scalar([&](json::value_stack& into) { into.push_int64(number); });
  }
  bool on_uint64(std::uint64_t number, json::string_view, error_code&) {
    return scalar([&](json::value_stack& into) { into.push_uint64(number); });
  }
  bool on_double(double number, json::string_view, error_code&) {
    return scalar([&](json::value_stack& into) { into.push_double(number); });
  }
  bool on_bool(bool value, error_code&) {
    return scalar([&](json::value_stack& into) { into.push_bool(value); });
  }
  bool on_null(error_code&) {
    return scalar([](json::value_stack& into) { into.push_null(); });
  }
  // Comments are not allowed by the parse options, so these are never called.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // Where the outermost object's "files" stands: not met, its key just read, its object open.
  enum class Files { none, named, open };

  // Inside the open "files" (depth 2 is that object itself), a value belongs to one file.
  [[nodiscard]] bool inFile() const { return _files == Files::open && (_depth > 2 || _valueOpen); }
  [[nodiscard]] bool atFileKey() const { return _files == Files::open && _depth == 2; }
  json::value_stack& stack() { return inFile() ? _file : _rest; }

  void valueBegins() {
    if (_files == Files::named && _depth == 1) _files = Files::none;  // "files" that is no object
    if (atFileKey()) _valueOpen = true;
  }
  // A file is complete when its value closes back at the level of the files.
  void valueEnded() {
    if (!(_files == Files::open && _depth == 2 && _valueOpen)) return;
    _valueOpen = false;
    FileDto file;
    {
      const json::value value = _file.release();
      try {
        file = detail::decodeMapValue<FileDto>(value);
      } catch (const MappingError& error) {
        throw error.within(".files.value");
      }
    }
    _fileMemory.release();
    _file.reset(&_fileMemory);
    _sink.file(std::move(file));
  }
  template <class Push>
  bool scalar(Push push) {
    valueBegins();
    push(stack());
    valueEnded();
    return true;
  }

  // Only short keys are kept whole: enough to know "files" and "__type".
  void noteKey(json::string_view part) {
    constexpr std::size_t kLongestKeyNeeded = 8;
    if (_keyCut || _key.size() + part.size() > kLongestKeyNeeded) {
      _keyCut = true;
      _key.clear();
      return;
    }
    _key.append(part.data(), part.size());
  }

  PrepareUploadReader::Sink _sink;
  json::value_stack _rest;
  json::value_stack _file;
  std::array<unsigned char, 2048> _fileBuffer{};
  json::monotonic_resource _fileMemory;
  std::size_t _depth = 0;  // containers open
  Files _files = Files::none;
  bool _valueOpen = false;  // a file's value has begun and not ended
  std::string _key;
  bool _keyCut = false;
};

}  // namespace

struct PrepareUploadReader::Parser : json::basic_parser<Handler> {
  explicit Parser(Sink sink)
      : json::basic_parser<Handler>(json::parse_options{}, std::move(sink)) {}
};

PrepareUploadReader::PrepareUploadReader(Sink sink)
    : _parser(std::make_unique<Parser>(std::move(sink))) {}

PrepareUploadReader::~PrepareUploadReader() = default;

void PrepareUploadReader::write(std::string_view text) {
  error_code error;
  const auto parsed = _parser->write_some(true, text.data(), text.size(), error);
  if (!error && parsed < text.size()) error = json::error::extra_data;
  if (error) throw MappingError("Malformed JSON: " + error.message());
}

InfoRegisterDto PrepareUploadReader::finish() {
  error_code error;
  _parser->write_some(false, nullptr, 0, error);
  if (error) throw MappingError("Malformed JSON: " + error.message());
  const json::value rest = _parser->handler().release();
  if (!rest.is_object()) throw MappingError("Expected a JSON object.");
  return fromJson<PrepareUploadRequestDto>(rest).info;
}

}  // namespace skiffline
