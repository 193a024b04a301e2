#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Naming of received files when the wanted name is taken.
namespace skiffline::FilePathStringExt {

// The name with "-count" before its extension: the extension (after the last '.') is
// lower-cased, and a stem that already ends in "-digits" loses that ending first.
// withCount("photo.JPG", 2) == "photo-2.jpg", withCount("report-7.pdf", 2) == "report-2.pdf".
std::string withCount(std::string_view name, std::int64_t count);

}  // namespace skiffline::FilePathStringExt
