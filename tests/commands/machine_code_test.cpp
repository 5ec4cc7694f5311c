#include "commands/commands.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

TEST(GetAppMachineCode, ConfigFileContents) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string answer;
  };
  const Case cases[] = {
      {R"({"machineCode":"MC-123","other":1})", R"("MC-123")"},
      {" \n\t{\"machineCode\": \"with \\\"quote\\\"\"}\n ", R"("with \"quote\"")"},
      {R"({"machineCode":123})", "null"},
      {R"({"machineCode":null})", "null"},
      {R"({"machinecode":"x"})", "null"},
      {R"({"machineCode":"a"} {"machineCode":"b"})", "null"},  // two JSON values
      {R"({"machineCode":"a"} x)", "null"},
      {R"("MC-123")", "null"},                                // a string, not an object
      {R"([{"machineCode":"a"}])", "null"},
      {"{\"machineCode\":\"\xff\"}", "null"},                 // not UTF-8
      {"", "null"},
      {R"({"machineCode":"a")", "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    auto app = std::make_shared<TestApp>();
    app->home = home.path();
    if (c.file) {
      fs::create_directories(home / ".local/share/Corlumo");
      write_file(home / ".local/share/Corlumo/config.json", *c.file);
    }
    EXPECT_EQ(call("get_app_machine_code", Json::object(), app), ok(c.answer)) << c.file.value_or("<none>");
  }
}

TEST(GetAppMachineCode, FolderLookup) {
  TempDir home, data;
  fs::create_directories(data / "Corlumo");
  write_file(data / "Corlumo/config.json", R"({"machineCode":"from-data-home"})");
  auto app = std::make_shared<TestApp>();
  app->home = home.path();
  {
    ScopedEnv env{{"XDG_DATA_HOME", data.path().string()}};
    EXPECT_EQ(call("get_app_machine_code", bytes(), app), ok(R"("from-data-home")"));
  }
  {
    // No home folder: nothing.
    ScopedEnv env{{"XDG_DATA_HOME", std::nullopt}};
    app->home.reset();
    EXPECT_EQ(call("get_app_machine_code", Json::object(), app), ok("null"));
  }
  // A file that may not be read.
  fs::create_directories(home / ".local/share/Corlumo");
  write_file(home / ".local/share/Corlumo/config.json", R"({"machineCode":"x"})", 0000);
  for (const auto& d : {home.path(), home / ".local", home / ".local/share", home / ".local/share/Corlumo"})
    ::chmod(d.c_str(), 0755);
  ScopedEnv env{{"XDG_DATA_HOME", std::nullopt}};
  EXPECT_EQ(unprivileged([&] { return get_app_machine_code(app.get()).value_or("<nothing>"); }), "<nothing>");
}
