// The QR code of a share link drawn on the terminal with half blocks.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/qr_text.hpp"

namespace skiffline::cli {
namespace {

TEST(QrText, DrawsTheCodeWithItsQuietZoneTwoRowsToALine) {
  const QrCode code("https://10.213.26.1:53317/");
  ASSERT_GE(code.size(), 21u);
  // The finder pattern's top edge: seven dark modules in the corner.
  for (std::size_t x = 0; x < 7; ++x) EXPECT_TRUE(code.dark(x, 0)) << x;
  EXPECT_FALSE(code.dark(7, 0));
  const auto text = qrText(code);
  const auto side = code.size() + 2 * kQrQuietZone;
  std::istringstream lines(text);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  EXPECT_EQ(rows.size(), (side + 1) / 2);
  // Row 2 holds module rows 4 and 5: quiet zone, then the finder's top edge over its light ring.
  EXPECT_EQ(rows[2].rfind("\x1b[30;107m    \u2588\u2580\u2580\u2580\u2580\u2580\u2588 ", 0), 0u)
      << rows[2];
  EXPECT_TRUE(rows[2].ends_with("\x1b[0m")) << rows[2];
}

}  // namespace
}  // namespace skiffline::cli
