#include "lib/startup/run.hpp"

int main() { corlumo::run(); }
