// The JSON string literal in which the shell hands texts to the page: the
// same bytes as the JSON library writes, for every character.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "commands/call.hpp"
#include "shell/ipc_bridge.hpp"

namespace {

std::string library_form(const std::string& text) {
  return corlumo::Json(text).dump(-1, ' ', false, corlumo::Json::error_handler_t::replace);
}

TEST(IpcText, EveryAsciiByteAsTheJsonLibraryWritesIt) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(corlumo::shell::json_string(one), library_form(one)) << "byte " << c;
    all += one;
  }
  EXPECT_EQ(corlumo::shell::json_string(all), library_form(all));
}

TEST(IpcText, TextBeyondAsciiAsTheJsonLibraryWritesIt) {
  for (const std::string& text : std::initializer_list<std::string>{"", "[{\"channel\":7,\"message\":{\"a\":\"b\\\\c\"}}]", "Grüße \"x\"\n",
                                 "\xE6\xB5\x8B\xE8\xAF\x95", std::string("bad \xFF byte\t"), "\xE2\x80\xA8"}) {
    EXPECT_EQ(corlumo::shell::json_string(text), library_form(text)) << text;
  }
}

}  // namespace
