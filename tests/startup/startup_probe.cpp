// The first start-up steps of the installer without its window: leaves the
// installer volume or starts the volume detach exactly as the installer
// does, then says so and lingers for the given number of seconds.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/diagnostics.hpp"
#include "app/relaunch.hpp"

int main(int argc, char** argv) {
  corlumo::startup::leave_installer_volume();
  corlumo::startup::say("start-up goes on");
  if (argc > 1) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
  return 0;
}
